// Small operations the commands, the runner and the restore tasks share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/transfer/http/client.h"

namespace tdm {

// The entry with this id, or "descarga no encontrada".
Result<std::shared_ptr<DownloadEntry>> find_download(DownloadManager& manager, std::string_view id);

// Requested names trimmed, blanks dropped; when none is left, the settings' default interface.
std::vector<std::string> effective_interfaces(DownloadManager& manager,
                                              const std::vector<std::string>& requested);

// The download's own client: the manager's current proxy, no source address.
Result<std::shared_ptr<HttpClient>> client_from_proxy(DownloadManager& manager);

// ".../report/report" becomes ".../report"; anything else is returned unchanged.
std::filesystem::path normalize_dest_path(const std::filesystem::path& path);

}  // namespace tdm
