// Taking ended downloads out of the manager, with what they left on disk.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"

namespace tdm {

// Removes one completed, failed or cancelled download. A runner still doing its closing steps
// is waited for (at most `kClosingWait`). Errors: "descarga no encontrada", "no se puede eliminar
// una descarga activa".
Status remove_download(DownloadManager& manager, std::string_view id);

// Removes every completed, failed or cancelled download, after waiting (at most `kClosingWait`
// in all) for the runners still doing their closing steps; returns how many.
std::uint64_t clear_finished(DownloadManager& manager);

// For an entry already out of the map: deletes its record file, sidecar and part files, its file
// unless it completed, its folder when that is left empty, and frees its destination; all only
// when it still owns that destination. Failures are ignored.
void discard_download(DownloadManager& manager, DownloadEntry& entry);

}  // namespace tdm
