/*
 * Converts the settings to and from pretty JSON and keeps them in one file of the data folder.
 * Loading never reports an error: text that cannot be read or parsed gives the defaults. Saving
 * replaces the file through a temporary one and does not tell its caller whether that worked.
 */
#include "downloader/records/app_settings.h"

#include "core/file_util.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/record_file_read.h"

namespace tdm {

// Separate from the RecordFields list: a new setting needs a line in both. "Interface" gives
// nullopt.
std::optional<SettingsKey> match_settings_key(std::string_view key) {
  if (key == "max_connections") return SettingsKey::max_connections;
  if (key == "max_speed_kbps") return SettingsKey::max_speed_kbps;
  if (key == "interface") return SettingsKey::interface;
  if (key == "resume_on_start") return SettingsKey::resume_on_start;
  if (key == "max_auto_resume") return SettingsKey::max_auto_resume;
  return std::nullopt;
}

std::string settings_to_json(const AppSettings& settings) {
  return dump_pretty(to_json_value(settings));
}

Result<AppSettings> settings_from_json(std::string_view text) {
  return read_json_text<AppSettings>(text);
}

AppSettings load_settings(const std::filesystem::path& data_dir) {
  auto text = read_record_file(data_dir / "settings.json");
  if (!text) return AppSettings{};
  Result<AppSettings> parsed = settings_from_json(*text);
  // All five defaults together, never a mix of read values and defaults.
  return parsed ? *parsed : AppSettings{};
}

void save_settings(const std::filesystem::path& data_dir, const AppSettings& settings) {
  write_atomic(data_dir / "settings.json", settings_to_json(settings));
}

}  // namespace tdm
