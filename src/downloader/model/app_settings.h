// The five global settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tdm {

struct AppSettings {
  std::uint64_t max_connections = 4;
  std::uint64_t max_speed_kbps = 0;
  std::optional<std::string> interface;
  bool resume_on_start = false;
  // `clamp_settings` caps this at 16 but lets 0 through, unlike `max_connections`, which it raises
  // to 1.
  std::uint64_t max_auto_resume = 3;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace tdm
