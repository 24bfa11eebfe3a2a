// The machine's interfaces for the page's choosers, and re-pinning a stopped download to others.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/transfer/network_interfaces.h"

namespace tdm {

using InterfaceLister = std::function<std::vector<InterfaceInfo>()>;

// The interfaces as a JSON array of {name, ips, mac}, sorted by name.
OrderedJson interfaces_to_json_value(const std::vector<InterfaceInfo>& interfaces);

// Stores a new interface list for the next runs of a paused or failed HTTP(S) download, merging
// its part files first when it goes from several interfaces to one. Names are trimmed, blanks and
// repeats dropped, and names the machine does not list are dropped while one remains.
// Errors: "descarga no encontrada"; "solo se pueden cambiar las interfaces con la descarga
// pausada o en error"; "las interfaces no se aplican a descargas FTP"; "ninguna de las
// interfaces solicitadas existe en el sistema".
Status set_download_interfaces(DownloadManager& manager, std::string_view id,
                               const std::vector<std::string>& interfaces,
                               const InterfaceLister& list = enumerate_interfaces);

// Turns the leading complete parts into the destination file (at `files_at`, reached through the
// folder the download claimed) so that a one-interface run can go
// on from it; later parts are deleted. Holds the progress's `total` throughout.
void consolidate_parts(DownloadEntry& entry, const std::filesystem::path& files_at);

}  // namespace tdm
