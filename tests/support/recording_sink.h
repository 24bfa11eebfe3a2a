// An application handle for tests: keeps every event it is given, in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/model/event_sink.h"

namespace tdm::test {

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(const std::string& event, const std::string& payload_json) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_emit_;
    }
    if (hook) hook(payload_json);
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload_json});
  }

  // Runs on the emitting thread before each event is kept: a test can hold a runner there.
  void set_before_emit(std::function<void(const std::string& payload_json)> hook) {
    std::lock_guard lock(mutex_);
    before_emit_ = std::move(hook);
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The parsed payloads of "download-updated" for one download, oldest first.
  std::vector<nlohmann::json> updates_of(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const Event& event : events()) {
      if (event.name != "download-updated") continue;
      nlohmann::json view = nlohmann::json::parse(event.payload);
      if (view.at("id") == id) out.push_back(std::move(view));
    }
    return out;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::function<void(const std::string&)> before_emit_;
};

}  // namespace tdm::test
