#include "downloader/manager/ownership.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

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

// The path, absolute, with its folder as the system resolves it: links followed, and a folder
// not made yet through its nearest existing one.
fs::path real_location(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == ".." || !absolute.has_parent_path()) {
    return absolute.lexically_normal();
  }
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute.lexically_normal();
  return folder / name;
}

// The key of a path whose folder `real_location` has already resolved.
std::string key_of_real(const fs::path& real) {
  return path_text(normalize_dest_path(real));
}

// What the sidecar and its temporary file add to a destination's name.
const std::vector<std::string>& sidecar_endings() {
  static const std::vector<std::string> endings = [] {
    const fs::path probe = "x";
    return std::vector<std::string>{sidecar_path(probe).native().substr(1),
                                    json_tmp_path(sidecar_path(probe)).native().substr(1)};
  }();
  return endings;
}

// What comes between a destination's name and a part file's number.
const std::string& part_marker() {
  static const std::string marker = [] {
    const std::string first = part_path("x", 0).native();
    return first.substr(1, first.size() - 2);
  }();
  return marker;
}

// A part file's number as `part_path` writes it: decimal, without leading zeros.
bool is_part_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
    return false;
  }
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The destinations that `file` may be one of the files of: itself, and its name without a
// sidecar's or a part file's ending.
std::vector<fs::path> possible_owners(const fs::path& file) {
  const std::string name = file.filename().native();
  std::vector<fs::path> owners{file};
  auto owner_of_length = [&](std::size_t length) {
    fs::path owner = file;
    owner.replace_filename(name.substr(0, length));
    owners.push_back(std::move(owner));
  };
  for (const std::string& ending : sidecar_endings()) {
    if (name.size() > ending.size() && name.ends_with(ending)) {
      owner_of_length(name.size() - ending.size());
    }
  }
  const std::size_t at = name.rfind(part_marker());
  if (at != std::string::npos && at > 0 &&
      is_part_number(std::string_view(name).substr(at + part_marker().size()))) {
    owner_of_length(at);
  }
  return owners;
}

}  // namespace

std::string destination_key(const fs::path& dest_path) {
  return key_of_real(real_location(dest_path));
}

std::vector<fs::path> owned_files(const fs::path& dest_path, std::uint64_t parts) {
  std::vector<fs::path> files{dest_path, sidecar_path(dest_path),
                              json_tmp_path(sidecar_path(dest_path))};
  for (std::uint64_t i = 0; i < parts; ++i) files.push_back(part_path(dest_path, i));
  return files;
}

std::size_t most_name_bytes(std::uint64_t parts) {
  const std::string probe = "x";
  std::size_t longest = 0;
  for (const fs::path& file : owned_files(probe, std::max<std::uint64_t>(parts, 1))) {
    longest = std::max(longest, file.native().size());
  }
  return kMostNameBytes - (longest - probe.size());
}

bool is_path_free(const std::map<std::string, std::string>& reserved_paths, const fs::path& path) {
  return reserved_paths.count(destination_key(path)) == 0;
}

bool is_destination_free(const std::map<std::string, std::string>& reserved,
                         const fs::path& dest_path, std::uint64_t parts) {
  // Writing any of these would write over a listed download's file, and a listed download
  // writing any of its own would write over this one's.
  for (const fs::path& file : owned_files(real_location(dest_path), parts)) {
    for (const fs::path& owner : possible_owners(file)) {
      if (reserved.count(key_of_real(owner)) > 0) return false;
    }
  }
  if (exists_on_disk(dest_path) || exists_on_disk(sidecar_path(dest_path))) return false;
  for (std::uint64_t i = 0; i < parts; ++i) {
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
  // Taken before anything is deleted: the key names the folder as it is now.
  const std::string key = destination_key(entry.dest_path);
  auto reserved = manager.reserved_paths.lock();
  auto owned = reserved->find(key);
  if (owned == reserved->end() || owned->second != entry.id) return;
  delete_persisted(entry);
  remove_parts(entry.dest_path, entry.segments);
  // A completed download keeps its file; anything else at the path is a partial or failed one.
  if (entry.state.get() != DownloadState::completed) remove_file(entry.dest_path);
  // Only an empty folder goes; one that still holds anything stays.
  if (entry.dest_path.has_parent_path()) ::rmdir(entry.dest_path.parent_path().c_str());
  reserved->erase(owned);
}

}  // namespace tdm
