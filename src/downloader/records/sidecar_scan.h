// Finding the sidecars of completed downloads under a folder.
#pragma once

#include <filesystem>
#include <vector>

#include "downloader/records/persisted_download.h"

namespace tdm {

// A completed sidecar and the path it was found at (the walked folder joined with its name).
struct FoundSidecar {
  std::filesystem::path path;
  PersistedDownload record;
};

// Depth-first walk, following symbolic links but never visiting a folder twice. Returns the
// sidecars whose state is "completed", in the order found.
std::vector<FoundSidecar> find_sidecars(const std::filesystem::path& root);

// The records of find_sidecars alone.
std::vector<PersistedDownload> scan_sidecars(const std::filesystem::path& root);

}  // namespace tdm
