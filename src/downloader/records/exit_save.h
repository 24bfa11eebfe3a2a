// The save at exit: every unfinished download is written once more as a paused record.
#pragma once

#include <filesystem>
#include <functional>

#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"

namespace tdm {

// Runs the write or removal of one download's files when that download owns them, telling it
// where its final file is (through the folder it claimed); returns whether it ran.
using OwnedFilesGuard = std::function<bool(
    DownloadEntry& entry, const std::function<void(const std::filesystem::path&)>& touch)>;

// Blocks the calling thread (the main thread) until every download's files are written or
// removed, each through `guard`; where it does not run, only the data folder is written. Running
// transfers are left alone; they end with the process.
void save_on_exit(DownloadManager& manager, const OwnedFilesGuard& guard);

}  // namespace tdm
