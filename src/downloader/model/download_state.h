// Download states and stop requests, with their JSON words.
#pragma once

#include <cstdint>
#include <string_view>

namespace tdm {

enum class DownloadState : std::uint8_t {
  queued = 0,
  running = 1,
  paused = 2,
  completed = 3,
  failed = 4,
  cancelled = 5,
};

// Why the current run's cancel token was fired.
enum class StopRequest : std::uint8_t { pause = 0, cancel = 1, none = 2 };

// The word of a state as it appears in every JSON text ("queued", "running", ...).
inline std::string_view state_word(DownloadState state) {
  switch (state) {
    case DownloadState::queued:
      return "queued";
    case DownloadState::running:
      return "running";
    case DownloadState::paused:
      return "paused";
    case DownloadState::completed:
      return "completed";
    case DownloadState::failed:
      return "failed";
    case DownloadState::cancelled:
      return "cancelled";
  }
  return "queued";
}

}  // namespace tdm
