/*
 * Collects the records kept in the data folder by trying each entry whose name fits. A folder that
 * cannot be opened gives an empty list, the same as a folder without records.
 */
#include "downloader/records/persisted_loader.h"

#include <dirent.h>

#include <string>

#include "core/file_util.h"
#include "downloader/records/record_file_read.h"

namespace tdm {
namespace {

bool is_record_file_name(const std::string& name) {
  // Only the last extension counts, so "a.json.tmp" is refused, and so is a bare ".json", whose
  // dot is at 0. The comparison is case-sensitive.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (name.compare(dot + 1, std::string::npos, "json") != 0) return false;
  return name != "settings.json" && name != "history.json";
}

}  // namespace

std::vector<PersistedDownload> load_persisted(const std::filesystem::path& data_dir) {
  std::vector<PersistedDownload> records;
  DIR* dir = ::opendir(data_dir.c_str());
  if (!dir) return records;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!is_record_file_name(name)) continue;
    auto text = read_record_file(data_dir / name);
    if (!text) continue;
    // Parsing also applies the record's own rules, so one damaged file costs only its own entry.
    Result<PersistedDownload> record = persisted_download_from_json(*text);
    if (record) records.push_back(std::move(record).value());
  }
  ::closedir(dir);
  return records;
}

}  // namespace tdm
