// The command table over a manager on a temporary home: commands routed by name and their
// replies awaited, as the page's promises would settle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/manager/command_table.h"
#include "support/manager_fixture.h"

namespace tdm::test {

// One reply, as the page's promise would receive it.
class ReplySlot {
 public:
  CommandReply reply() {
    return [this](Result<std::string> result) {
      std::lock_guard lock(mutex_);
      ++replies_;
      result_.emplace(std::move(result));
      cv_.notify_all();
    };
  }
  // The reply, once it came; fails the test when it does not come within a minute.
  Result<std::string> wait(const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return result_.has_value(); })) {
      ADD_FAILURE() << what << ": no reply within a minute";
      return make_error("(no reply)");
    }
    return *result_;
  }
  int replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> result_;
  int replies_ = 0;
};

class CommandTableTest : public test::ManagerTest {
 protected:
  // Routes the command and returns at once; its reply comes in the slot.
  std::shared_ptr<ReplySlot> route(const std::string& name,
                                   const nlohmann::json& args = nlohmann::json::object()) {
    auto slot = std::make_shared<ReplySlot>();
    slots.push_back(slot);
    if (!table.route_command(name, args.dump(), slot->reply())) {
      ADD_FAILURE() << name << " was not handled";
      slot->reply()(make_error("(not handled)"));
    }
    return slot;
  }
  Result<std::string> call(const std::string& name,
                           const nlohmann::json& args = nlohmann::json::object()) {
    return route(name, args)->wait(name);
  }
  // The parsed result of a command that must succeed.
  nlohmann::json ok(const std::string& name,
                    const nlohmann::json& args = nlohmann::json::object()) {
    Result<std::string> result = call(name, args);
    if (!result) {
      ADD_FAILURE() << name << " " << args.dump() << " failed: " << result.error();
      return nullptr;
    }
    return nlohmann::json::parse(*result);
  }
  std::string err(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    Result<std::string> result = call(name, args);
    if (result) {
      ADD_FAILURE() << name << " " << args.dump() << " succeeded: " << *result;
      return "";
    }
    return result.error();
  }
  nlohmann::json view_of(const std::string& id) {
    const nlohmann::json state = ok("get_state");
    for (const nlohmann::json& view : state["downloads"]) {
      if (view["id"] == id) return view;
    }
    return nullptr;
  }

  CommandTable table{manager, sink};
  std::vector<std::shared_ptr<ReplySlot>> slots;
};

}  // namespace tdm::test
