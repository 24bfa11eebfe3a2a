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
#include "downloader/manager/folder_messages.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/part_files.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// `key_now` is the key of the entry's path as it is now, taken before the claims were locked.
bool owns(const DestinationClaims& reserved, const DownloadEntry& entry,
          const std::string& key_now) {
  const DestinationClaims::Claimed* claimed = reserved.claimed_by(entry.id);
  return claimed && claimed->key == key_now;
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

// A folder as the system resolves it: links followed, and a folder not made yet through its
// nearest existing one.
fs::path real_folder(const fs::path& absolute_folder) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(absolute_folder, ec);
  return ec ? absolute_folder.lexically_normal() : folder;
}

// The path, absolute, with its folder resolved as `real_folder` does.
fs::path real_location(const fs::path& path) {
  const fs::path absolute = absolute_path(path);
  const fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == ".." || !absolute.has_parent_path()) {
    return absolute.lexically_normal();
  }
  return real_folder(absolute.parent_path()) / name;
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

// Whether `is_owned` holds for the name of a destination that a file named `name` may be one of
// the files of: itself, or its name without a sidecar's or a part file's ending.
bool any_possible_owner(const std::string& name,
                        const std::function<bool(const std::string&)>& is_owned) {
  if (is_owned(name)) return true;
  for (const std::string& ending : sidecar_endings()) {
    if (name.size() > ending.size() && name.ends_with(ending) &&
        is_owned(name.substr(0, name.size() - ending.size()))) {
      return true;
    }
  }
  const std::size_t at = name.rfind(part_marker());
  return at != std::string::npos && at > 0 &&
         is_part_number(std::string_view(name).substr(at + part_marker().size())) &&
         is_owned(name.substr(0, at));
}

// Whether `is_owned` holds for a possible owner of any of the files a download named `name`
// writes (as `owned_files` names them). The name itself comes first: in a crowded folder it is
// what a taken candidate is found by.
bool any_owner_of_files(const std::string& name, std::uint64_t parts,
                        const std::function<bool(const std::string&)>& is_owned) {
  if (any_possible_owner(name, is_owned)) return true;
  for (const std::string& ending : sidecar_endings()) {
    if (any_possible_owner(name + ending, is_owned)) return true;
  }
  const std::string numbered = name + part_marker();
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (any_possible_owner(numbered + std::to_string(i), is_owned)) return true;
  }
  return false;
}

FreeNameSearch::RealFolder resolve_folder(const fs::path& folder) {
  // Resolved as `real_location` resolves the folder of a path in it.
  const fs::path absolute = absolute_path(folder / "x").parent_path();
  FreeNameSearch::RealFolder real;
  real.path = real_folder(absolute);
  real.text = path_text(real.path);
  real.name = real.path.filename().native();
  real.parent_text = path_text(real.path.parent_path());
  return real;
}

// The folder and name under which the claims hold `name` of the folder: `destination_key` of
// the path, without building it (`normalize_dest_path` names a file that has its folder's name
// by the folder).
std::pair<const std::string&, std::string> key_parts(const FreeNameSearch::RealFolder& folder,
                                                     const std::string& name) {
  if (!folder.name.empty() && name == folder.name && is_valid_utf8(name)) {
    return {folder.parent_text, utf8_lossy(folder.name)};
  }
  return {folder.text, utf8_lossy(name)};
}

std::string joined_key(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Writing any of the files of `name` would write over a listed download's file, or a listed
// download writing any of its own would write over this one's.
bool is_taken(const DestinationClaims& reserved, const FreeNameSearch::RealFolder& folder,
              const std::string& name, std::uint64_t parts) {
  return any_owner_of_files(name, parts, [&](const std::string& owner) {
    auto [in, owner_name] = key_parts(folder, owner);
    return reserved.owner_in(in, owner_name) != nullptr;
  });
}

bool anything_on_disk(const fs::path& dest_path, std::uint64_t parts) {
  if (something_at(dest_path) || something_at(sidecar_path(dest_path))) return true;
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (something_at(part_path(dest_path, i))) return true;
  }
  return false;
}

std::string unclaimed_text(const DownloadEntry& entry) {
  return "la descarga ya no tiene reservado su destino " + path_text(entry.dest_path);
}

}  // namespace

Result<ClaimedFiles> claimed_files(DownloadManager& manager, const DownloadEntry& entry,
                                   MissingFolder missing) {
  DestinationClaims::Claimed claim;
  {
    auto reserved = manager.reserved_paths.lock();
    const DestinationClaims::Claimed* held = reserved->claimed_by(entry.id);
    if (!held) return make_error(unclaimed_text(entry));
    claim = *held;
  }
  // Opened (or found open by another step) without the claims lock, for as long as the caller
  // keeps the result.
  const fs::path real_folder = claim.real.parent_path();
  Result<std::shared_ptr<ClaimedFolder>> folder = ClaimedFolder::open(real_folder);
  if (!folder && !something_at(real_folder)) {
    // Only a download that has written nothing there yet makes its folder. Once it has, a missing
    // folder was moved, deleted or is on a disk that is out: made again, it would have the
    // download start over beside its files, or be nested in the folder when it is moved back.
    if (missing == MissingFolder::make && !entry.folder_written.load()) {
      std::error_code ignored;
      fs::create_directories(real_folder, ignored);
      folder = ClaimedFolder::open(real_folder);
    }
    if (!folder) return make_error(folder_gone_text(entry));
  }
  if (!folder) return make_error(folder.error());
  fs::path dest = (*folder)->file(claim.real.filename());
  return ClaimedFiles{std::move(claim.key), std::move(*folder), std::move(dest)};
}

Result<ClaimedFiles> files_for_run(DownloadManager& manager, const DownloadEntry& entry,
                                   MissingFolder missing) {
  if (std::optional<std::string> refused = refused_destination(manager, entry)) {
    return make_error(*refused);
  }
  Result<ClaimedFiles> files = claimed_files(manager, entry, missing);
  if (!files) return files;
  // Checked on the opened folder itself: a link re-pointed between the look at the path and the
  // open would otherwise go unseen.
  if (!entry.dest_path.has_parent_path() || !files->folder->is_at(entry.dest_path.parent_path())) {
    return make_error(moved_folder_text(entry, real_location(entry.dest_path),
                                        files->folder->real() / entry.dest_path.filename()));
  }
  return files;
}

bool with_claimed_files(DownloadManager& manager, const DownloadEntry& entry,
                        const std::function<void(const fs::path& files_at)>& touch) {
  Result<ClaimedFiles> files = claimed_files(manager, entry);
  if (!files) return false;
  auto reserved = manager.reserved_paths.lock();
  const DestinationClaims::Claimed* claimed = reserved->claimed_by(entry.id);
  // The name may have changed hands while the folder was opened.
  if (!claimed || claimed->key != files->key) return false;
  touch(files->dest);
  return true;
}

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

bool is_path_free(const DestinationClaims& reserved, const fs::path& path) {
  return reserved.count(destination_key(path)) == 0;
}

bool is_destination_free(const DestinationClaims& reserved, const fs::path& dest_path,
                         std::uint64_t parts) {
  const FreeNameSearch::RealFolder folder = resolve_folder(dest_path.parent_path());
  return !is_taken(reserved, folder, dest_path.filename().native(), parts) &&
         !anything_on_disk(dest_path, parts);
}

PreparedClaim prepare_claim(const fs::path& dest_path) {
  PreparedClaim prepared;
  prepared.real = real_location(dest_path);
  prepared.key = key_of_real(prepared.real);
  return prepared;
}

bool claim_destination(DestinationClaims& reserved, const PreparedClaim& prepared,
                       const std::string& id) {
  return reserved.claim(prepared.key, id, prepared.real);
}

bool claim_destination(DestinationClaims& reserved, const fs::path& dest_path,
                       const std::string& id) {
  const fs::path real = real_location(dest_path);
  return reserved.claim(key_of_real(real), id, real);
}

FreeNameSearch::FreeNameSearch(DownloadManager& manager, const fs::path& folder,
                               std::uint64_t parts)
    : manager_(manager), folder_(folder), parts_(parts), real_(resolve_folder(folder)) {}

std::optional<fs::path> FreeNameSearch::claim_if_free(const std::string& name,
                                                      const std::string& id) {
  if (is_taken(*manager_.reserved_paths.lock(), real_, name, parts_)) return std::nullopt;
  const fs::path dest_path = folder_ / name;
  if (anything_on_disk(dest_path, parts_)) return std::nullopt;
  // Checked again with the claim: another search may have taken it since.
  auto reserved = manager_.reserved_paths.lock();
  if (is_taken(*reserved, real_, name, parts_)) return std::nullopt;
  auto [in, key_name] = key_parts(real_, name);
  reserved->claim(joined_key(in, key_name), id, real_.path / name);
  return dest_path;
}

std::optional<fs::path> claimed_location(DownloadManager& manager, const std::string& id) {
  auto reserved = manager.reserved_paths.lock();
  const DestinationClaims::Claimed* claimed = reserved->claimed_by(id);
  if (!claimed) return std::nullopt;
  return claimed->real;
}

std::optional<std::string> refused_destination(DownloadManager& manager,
                                               const DownloadEntry& entry) {
  const fs::path now = real_location(entry.dest_path);
  const std::string key_now = key_of_real(now);
  std::optional<fs::path> claimed;
  {
    auto reserved = manager.reserved_paths.lock();
    if (owns(*reserved, entry, key_now)) return std::nullopt;
    if (const DestinationClaims::Claimed* held = reserved->claimed_by(entry.id)) {
      claimed = held->real;
    }
  }
  if (!claimed) return unclaimed_text(entry);
  return moved_folder_text(entry, now, *claimed);
}

bool with_owned_files(DownloadManager& manager, const DownloadEntry& entry,
                      const std::function<void(const fs::path& files_at)>& touch) {
  const std::string key_now = destination_key(entry.dest_path);
  if (!owns(*manager.reserved_paths.lock(), entry, key_now)) return false;
  Result<ClaimedFiles> files = claimed_files(manager, entry);
  if (!files) return false;
  auto reserved = manager.reserved_paths.lock();
  if (!owns(*reserved, entry, key_now) || key_now != files->key) return false;
  touch(files->dest);
  return true;
}

void persist_where_reachable(DownloadManager& manager, DownloadEntry& entry) {
  const bool written = with_owned_files(manager, entry, [&entry](const fs::path& files_at) {
    (void)persist_download(entry, files_at);
  });
  if (!written) persist_record(entry);
}

void remove_unfinished_files(DownloadManager& manager, DownloadEntry& entry) {
  with_claimed_files(manager, entry, [&](const fs::path& files_at) {
    remove_parts(files_at, entry.segments);
    // The FTP engine writes into the destination itself: there it is the partial download, unless
    // the whole file came and only its digest failed.
    if (is_ftp_url(entry.url) && !entry.sha256.get()) remove_file(files_at);
  });
}

void remove_cancelled_files(DownloadManager& manager, DownloadEntry& entry) {
  remove_unfinished_files(manager, entry);
  with_claimed_files(manager, entry,
                     [&entry](const fs::path& files_at) { delete_persisted(entry, files_at); });
}

void release_destination(DownloadManager& manager, DownloadEntry& entry) {
  // Taken before anything is deleted: the key names the folder as it is now.
  const std::string key_now = destination_key(entry.dest_path);
  // A folder that cannot be opened any more holds none of its files there: only the record goes.
  Result<ClaimedFiles> files = claimed_files(manager, entry);
  auto reserved = manager.reserved_paths.lock();
  const DestinationClaims::Claimed* claimed = reserved->claimed_by(entry.id);
  if (!claimed) return;
  if (files && files->key == claimed->key) {
    const fs::path& files_at = files->dest;
    delete_persisted(entry, files_at);
    remove_parts(files_at, entry.segments);
    // A completed download keeps its file; anything else at the path is a partial or failed one.
    if (entry.state.get() != DownloadState::completed) remove_file(files_at);
  } else {
    remove_file(entry.record_path);
  }
  // Only an empty folder goes; one that still holds anything stays, and so does one that the path
  // no longer leads to the download's files through.
  if (claimed->key == key_now && entry.dest_path.has_parent_path()) {
    ::rmdir(entry.dest_path.parent_path().c_str());
  }
  reserved->release(entry.id);
}

}  // namespace tdm
