#include "downloader/manager/ownership.h"

#include <unistd.h>

#include <system_error>

#include "core/file_util.h"
#include "core/url.h"
#include "core/utf8.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/records/atomic_file.h"
#include "downloader/transfer/part_files.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// Something is there when the entry itself can be examined (a dangling link counts too); a check
// that fails counts as nothing there.
bool exists_on_disk(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool owns(const std::map<std::string, std::string>& reserved, const DownloadEntry& entry) {
  auto it = reserved.find(destination_key(entry.dest_path));
  return it != reserved.end() && it->second == entry.id;
}

}  // namespace

std::string destination_key(const fs::path& dest_path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dest_path, ec);
  if (ec) absolute = dest_path;
  return path_text(normalize_dest_path(absolute.lexically_normal()));
}

bool is_path_free(const std::map<std::string, std::string>& reserved_paths, const fs::path& path) {
  return reserved_paths.count(destination_key(path)) == 0;
}

bool is_destination_free(const std::map<std::string, std::string>& reserved,
                         const fs::path& dest_path) {
  if (!is_path_free(reserved, dest_path)) return false;
  if (exists_on_disk(dest_path) || exists_on_disk(sidecar_path(dest_path))) return false;
  for (std::uint64_t i = 0; i < kMostSegments; ++i) {
    if (exists_on_disk(part_path(dest_path, i))) return false;
  }
  return true;
}

bool claim_destination(std::map<std::string, std::string>& reserved, const fs::path& dest_path,
                       const std::string& id) {
  auto [it, inserted] = reserved.try_emplace(destination_key(dest_path), id);
  return inserted || it->second == id;
}

bool with_owned_files(DownloadManager& manager, const DownloadEntry& entry,
                      const std::function<void()>& touch) {
  auto reserved = manager.reserved_paths.lock();
  if (!owns(*reserved, entry)) return false;
  touch();
  return true;
}

void remove_unfinished_files(DownloadManager& manager, DownloadEntry& entry) {
  with_owned_files(manager, entry, [&] {
    remove_parts(entry.dest_path, entry.segments);
    // The FTP engine writes into the destination itself: there it is the partial download, unless
    // the whole file came and only its digest failed.
    if (is_ftp_url(entry.url) && !entry.sha256.get()) remove_file(entry.dest_path);
  });
}

void remove_cancelled_files(DownloadManager& manager, DownloadEntry& entry) {
  remove_unfinished_files(manager, entry);
  with_owned_files(manager, entry, [&entry] { delete_persisted(entry); });
}

void release_destination(DownloadManager& manager, DownloadEntry& entry) {
  auto reserved = manager.reserved_paths.lock();
  if (!owns(*reserved, entry)) return;
  delete_persisted(entry);
  remove_parts(entry.dest_path, entry.segments);
  // A completed download keeps its file; anything else at the path is a partial or failed one.
  if (entry.state.get() != DownloadState::completed) remove_file(entry.dest_path);
  // Only an empty folder goes; one that still holds anything stays.
  if (entry.dest_path.has_parent_path()) ::rmdir(entry.dest_path.parent_path().c_str());
  reserved->erase(destination_key(entry.dest_path));
}

}  // namespace tdm
