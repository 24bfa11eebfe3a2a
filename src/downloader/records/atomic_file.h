// Atomic replacement of the program's JSON files, and the names of those files.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

#include "downloader/records/persisted_download.h"

namespace tdm {

struct DownloadEntry;

// The target with its extension replaced by "json.tmp" (or ".json.tmp" appended when it has none).
std::filesystem::path json_tmp_path(const std::filesystem::path& target);

// How far an atomic write is flushed: the file's bytes always; with the folder also the folder's
// entry, so that the renamed file itself survives a crash of the machine.
enum class Flush { file, file_and_folder };

// Writes `bytes` to the temporary file, flushes it to disk and renames it over `target`.
// Returns whether all of that succeeded; most callers go on regardless. Writes of one target
// within this process never overlap, whichever path reaches it. A link at the temporary name is
// never written through.
bool write_atomic(const std::filesystem::path& target, std::string_view bytes,
                  Flush flush = Flush::file);

// The same, telling why it failed: the system's text of the first step that did (a full disk
// reads "No space left on device").
Status write_atomic_status(const std::filesystem::path& target, std::string_view bytes,
                           Flush flush = Flush::file);

// Serialises `record` as pretty JSON and writes it atomically.
bool save_json(const std::filesystem::path& target, const PersistedDownload& record,
               Flush flush = Flush::file);
Status save_json_status(const std::filesystem::path& target, const PersistedDownload& record,
                        Flush flush = Flush::file);

// The destination with ".tovrin.json" appended to its last component.
std::filesystem::path sidecar_path(const std::filesystem::path& destination);

// The record file "{id}.json" in the data folder.
std::filesystem::path record_file_path(const std::filesystem::path& data_dir, std::string_view id);

// Removes the entry's record file, then the sidecar of its files at `files_at` (where the download
// claimed them); failures are ignored.
void delete_persisted(const DownloadEntry& entry, const std::filesystem::path& files_at);

}  // namespace tdm
