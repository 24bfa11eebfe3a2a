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

}  // namespace tdm
