// Small operations shared by the runner, the commands, the view and the persistence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"

namespace tdm {

// The entry with this id, or "descarga no encontrada".
Result<std::shared_ptr<DownloadEntry>> find_download(DownloadManager& manager, std::string_view id);

// Requested names trimmed, blanks dropped; when none is left, the settings' default interface.
std::vector<std::string> effective_interfaces(DownloadManager& manager,
                                              const std::vector<std::string>& requested);

// True for ftp:// and ftps:// URLs (scheme in any case, nothing trimmed).
bool is_ftp_url(std::string_view url);

// The bound list when one is set (even empty), else the requested interfaces.
std::vector<std::string> current_interfaces(DownloadEntry& entry);

// Bytes in the part files "{file}.part{i}" beside the destination, for i < segments.
std::uint64_t parts_on_disk(const std::filesystem::path& dest_path, std::string_view filename,
                            std::uint64_t segments);

// The path of part file `index` of a destination.
std::filesystem::path part_path(const std::filesystem::path& dest_path, std::string_view filename,
                                std::uint64_t index);

// ".../report/report" becomes ".../report"; anything else is returned unchanged.
std::filesystem::path normalize_dest_path(const std::filesystem::path& path);

}  // namespace tdm
