/*
 * Lookups and path rules shared by the code that runs, shows and stores downloads. The functions
 * keep no state of their own: those that read the manager or an entry take the lock they need and
 * return copies, so nothing stays locked after the call. The part-file functions agree on one
 * naming scheme, which resuming depends on.
 */
#include "downloader/records/download_helpers.h"

#include <sys/stat.h>

#include "core/utf8.h"

namespace fs = std::filesystem;

namespace tdm {

// The shared pointer is copied under the lock, so the entry stays alive for the caller even if it
// leaves the map afterwards.
Result<std::shared_ptr<DownloadEntry>> find_download(DownloadManager& manager,
                                                     std::string_view id) {
  auto downloads = manager.downloads.lock();
  auto it = downloads->find(std::string(id));
  if (it == downloads->end()) return make_error("descarga no encontrada");
  return it->second;
}

std::vector<std::string> effective_interfaces(DownloadManager& manager,
                                              const std::vector<std::string>& requested) {
  std::vector<std::string> names;
  for (const std::string& name : requested) {
    std::string_view trimmed = trim(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  if (!names.empty()) return names;
  // Reached only when no requested name survives trimming, so the default never adds to an
  // explicit choice.
  std::optional<std::string> fallback = manager.settings.read()->interface;
  if (fallback) {
    std::string_view trimmed = trim(*fallback);
    if (!trimmed.empty()) return {std::string(trimmed)};
  }
  return {};
}

bool is_ftp_url(std::string_view url) {
  std::string lower = ascii_lower(url);
  return lower.starts_with("ftp://") || lower.starts_with("ftps://");
}

std::vector<std::string> current_interfaces(DownloadEntry& entry) {
  auto bound = entry.bound_ifaces.lock();
  if (*bound) return **bound;
  return entry.interfaces;
}

// The name comes from `filename`, not from the destination's last component: "/d/x.iso" with
// "a.iso" and index 2 gives "/d/a.iso.part2".
fs::path part_path(const fs::path& dest_path, std::string_view filename, std::uint64_t index) {
  std::string name = std::string(filename) + ".part" + std::to_string(index);
  if (!dest_path.has_filename()) return dest_path / name;
  fs::path out = dest_path;
  out.replace_filename(name);
  return out;
}

std::uint64_t parts_on_disk(const fs::path& dest_path, std::string_view filename,
                            std::uint64_t segments) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    struct stat st;
    // A part that cannot be examined, such as one not yet created, counts as zero bytes.
    if (::stat(part_path(dest_path, filename, i).c_str(), &st) == 0) {
      sum += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return sum;
}

fs::path normalize_dest_path(const fs::path& path) {
  if (!path.has_parent_path()) return path;
  fs::path parent = path.parent_path();
  const std::string own = path.filename().native();
  const std::string parent_name = parent.filename().native();
  // The parent's name is empty when the file lies directly under the root.
  if (parent_name.empty() || !is_valid_utf8(own) || !is_valid_utf8(parent_name)) return path;
  return parent_name == own ? parent : path;
}

}  // namespace tdm
