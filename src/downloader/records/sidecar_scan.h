// Finding the sidecars of completed downloads under a folder.
#pragma once

#include <filesystem>
#include <vector>

#include "downloader/records/persisted_download.h"

namespace tdm {

// Depth-first walk, following symbolic links but never visiting a folder twice. Returns the
// records of sidecars whose state is "completed", in the order found.
std::vector<PersistedDownload> scan_sidecars(const std::filesystem::path& root);

}  // namespace tdm
