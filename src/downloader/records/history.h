// The download history: loading (with its rebuild) and recording one download's line.
#pragma once

#include <filesystem>
#include <vector>

#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/records/history_entry.h"

namespace tdm {

// The list of "history.json"; when that cannot be used, the list rebuilt from the record files
// and the completed sidecars under `default_dir`, which is then written (also when empty).
std::vector<HistoryEntry> load_history(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& default_dir);

// Inserts or replaces (in place) the entry's line and rewrites "history.json".
void record_history(DownloadManager& manager, DownloadEntry& entry);

// Writes the list to "history.json"; the caller holds the `history` lock.
void write_history_file(const std::filesystem::path& data_dir,
                        const std::vector<HistoryEntry>& list);

}  // namespace tdm
