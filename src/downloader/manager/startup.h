// Start-up before any window exists: home, data and default folders, settings, the global
// limiter, the history and the one DownloadManager.
#pragma once

#include <filesystem>
#include <memory>

#include "downloader/model/download_manager.h"

namespace tdm {

// The home folder from HOME; "." when it is unset or not valid UTF-8.
std::filesystem::path home_folder();

// The data folder of `home`: ".tovrin-downloads" inside it.
std::filesystem::path data_folder(const std::filesystem::path& home);

// Builds the manager for `home`: reads settings.json (defaults on any failure), creates the global
// limiter, loads or rebuilds the history (which may write history.json). Creates no other folder.
std::shared_ptr<DownloadManager> start_manager(const std::filesystem::path& home);

}  // namespace tdm
