// An application handle for tests: keeps every event it is given, in order.
#pragma once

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
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload_json});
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
};

}  // namespace tdm::test
