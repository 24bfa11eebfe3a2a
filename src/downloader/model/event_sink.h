// How the download manager reaches the window: the application handle that sends events.
#pragma once

#include <string>

namespace tdm {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `payload_json` (compact JSON) to every page listener of `event`.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace tdm
