/*
 * Looks up listed downloads, settles which interfaces a request uses, tidies destination paths and
 * builds HTTP clients. Shared state is reached only through the manager's guarded members.
 */
#include "downloader/manager/download_helpers.h"

#include "core/utf8.h"
#include "downloader/transfer/http/client_factory.h"

namespace fs = std::filesystem;

namespace tdm {

Result<std::shared_ptr<DownloadEntry>> find_download(DownloadManager& manager,
                                                     std::string_view id) {
  auto downloads = manager.downloads.lock();
  auto it = downloads->find(std::string(id));
  if (it == downloads->end()) return make_error("descarga no encontrada");
  // The shared pointer is copied out under the list's lock, so the entry outlives its removal from
  // the list while the caller uses it.
  return it->second;
}

std::vector<std::string> effective_interfaces(DownloadManager& manager,
                                              const std::vector<std::string>& requested) {
  std::vector<std::string> names;
  for (const std::string& name : requested) {
    std::string_view trimmed = trim(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  // Requested names win outright, in order and with repeats: {" eth0 ", ""} gives {"eth0"} and the
  // settings are not read.
  if (!names.empty()) return names;
  std::optional<std::string> fallback = manager.settings.read()->interface;
  if (fallback) {
    std::string_view trimmed = trim(*fallback);
    if (!trimmed.empty()) return {std::string(trimmed)};
  }
  return {};
}

fs::path normalize_dest_path(const fs::path& path) {
  if (!path.has_parent_path()) return path;
  fs::path parent = path.parent_path();
  const std::string own = path.filename().native();
  const std::string parent_name = parent.filename().native();
  // An empty parent name means the root, as in "/report"; names that are not valid UTF-8 are never
  // folded.
  if (parent_name.empty() || !is_valid_utf8(own) || !is_valid_utf8(parent_name)) return path;
  return parent_name == own ? parent : path;
}

Result<std::shared_ptr<HttpClient>> client_from_proxy(DownloadManager& manager) {
  std::optional<ProxyConfig> proxy = manager.proxy.get();
  return build_client(proxy, std::nullopt);
}

}  // namespace tdm
