// The save at exit: every unfinished download is written once more as a paused record.
#pragma once

#include "downloader/model/download_manager.h"

namespace tdm {

// Blocks the calling thread (the main thread) until every download's files are written or
// removed. Running transfers are left alone; they end with the process.
void save_on_exit(DownloadManager& manager);

}  // namespace tdm
