// Atomic replacement of the program's JSON files, and the names of those files.
#pragma once

#include <filesystem>
#include <string_view>

#include "downloader/records/persisted_download.h"

namespace tdm {

struct DownloadEntry;

// The target with its extension replaced by "json.tmp" (or ".json.tmp" appended when it has none).
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary file, flushes it to disk and renames it over `target`.
// Failures are ignored. Writes of one target within this process never overlap.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Serialises `record` as pretty JSON and writes it atomically.
void save_json(const std::filesystem::path& target, const PersistedDownload& record);

// The destination with ".tovrin.json" appended to its last component.
std::filesystem::path sidecar_path(const std::filesystem::path& destination);

// The record file "{id}.json" in the data folder.
std::filesystem::path record_file_path(const std::filesystem::path& data_dir, std::string_view id);

// Removes the entry's record file, then its sidecar; failures are ignored.
void delete_persisted(const DownloadEntry& entry);

}  // namespace tdm
