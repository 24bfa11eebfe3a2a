// The five global settings and "settings.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/record_types.h"

namespace tdm {

enum class SettingsKey {
  max_connections,
  max_speed_kbps,
  interface,
  resume_on_start,
  max_auto_resume
};

// Which setting an exact (case-sensitive) key names, if any.
std::optional<SettingsKey> match_settings_key(std::string_view key);

template <>
struct RecordFields<AppSettings> {
  using S = AppSettings;
  static constexpr auto list =
      std::make_tuple(required_field("max_connections", &S::max_connections),
                      required_field("max_speed_kbps", &S::max_speed_kbps),
                      optional_field("interface", &S::interface),
                      optional_field("resume_on_start", &S::resume_on_start),
                      optional_field("max_auto_resume", &S::max_auto_resume));
};

std::string settings_to_json(const AppSettings& settings);
Result<AppSettings> settings_from_json(std::string_view text);
// The start-up read: the file's settings, or all five defaults when it cannot be used.
AppSettings load_settings(const std::filesystem::path& data_dir);
void save_settings(const std::filesystem::path& data_dir, const AppSettings& settings);

}  // namespace tdm
