// Who may touch a destination's files. A download owns its destination (final file, part files,
// sidecar) for as long as it is listed, whatever its state; only removing it frees the name.
// Every claim, release and clean-up of a destination's files goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/claimed_folder.h"
#include "core/result.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"

namespace tdm {

// The most part files a download cuts.
constexpr std::uint64_t kMostSegments = 16;

// The most bytes a file name may have on the file systems downloads are written to.
constexpr std::size_t kMostNameBytes = 255;

// The one form in which destinations are compared: absolute, in the folder it really names (links
// resolved; a folder not made yet through its nearest existing one), then `normalize_dest_path`.
// Two ways to one file give one key, so that file cannot have two owners.
std::string destination_key(const std::filesystem::path& dest_path);

// The files a download at `dest_path` writes: the final file, its sidecar, the sidecar's
// temporary file, and part files 0 to parts - 1.
std::vector<std::filesystem::path> owned_files(const std::filesystem::path& dest_path,
                                               std::uint64_t parts);

// The longest final name for which every file in `owned_files` has a name the file system takes.
std::size_t most_name_bytes(std::uint64_t parts);

// True when no listed download owns the path (compared in the form of `destination_key`).
bool is_path_free(const DestinationClaims& reserved, const std::filesystem::path& path);

// Free: none of the files it would write is a file of a listed download (final, sidecar or part
// file), and nothing lies on disk at it, at its sidecar or at any of its part files (a new
// download never starts from files it did not write, nor writes over another's).
bool is_destination_free(const DestinationClaims& reserved, const std::filesystem::path& dest_path,
                         std::uint64_t parts = kMostSegments);

// A claim made ready without the claims lock: its key and where the files would really be.
struct PreparedClaim {
  std::string key;
  std::filesystem::path real;
};
PreparedClaim prepare_claim(const std::filesystem::path& dest_path);

// Gives the destination to `id`; false (and nothing changed) when another download owns it.
bool claim_destination(DestinationClaims& reserved, const PreparedClaim& prepared,
                       const std::string& id);

// The same, resolving the path under the claims lock.
bool claim_destination(DestinationClaims& reserved, const std::filesystem::path& dest_path,
                       const std::string& id);

// A search for a free name in one folder. The folder's links are resolved once, when the search
// begins; each candidate then costs lookups in the folder's taken names, under the claims lock
// only for those, and the checks on disk run without it, so that no other download's command
// waits on the search.
class FreeNameSearch {
 public:
  FreeNameSearch(DownloadManager& manager, const std::filesystem::path& folder,
                 std::uint64_t parts);

  // Claims `folder / name` for `id` when it is free (as `is_destination_free` tells) and returns
  // it; nothing when it is not, or when another download claimed it first.
  std::optional<std::filesystem::path> claim_if_free(const std::string& name,
                                                     const std::string& id);

  // The folder's location, text and names as keys have them.
  struct RealFolder {
    std::filesystem::path path;
    std::string text;
    std::string name;
    std::string parent_text;
  };

 private:
  DownloadManager& manager_;
  std::filesystem::path folder_;
  std::uint64_t parts_;
  RealFolder real_;
};

// Why a run of the download may not write: its path now leads to another place than the one it
// claimed (a link on it was re-pointed), or it holds no claim. Nothing when it may.
std::optional<std::string> refused_destination(DownloadManager& manager,
                                               const DownloadEntry& entry);

// Where the download `id` claimed its files (its destination with the folder resolved when it
// claimed), or none when it holds no claim.
std::optional<std::filesystem::path> claimed_location(DownloadManager& manager,
                                                      const std::string& id);

// Where a download's files are: its final file reached through the folder it claimed, held open
// for as long as this lives (one step: a run, a clean-up, a hash). Every step on the download's
// files goes through `dest` (and the names beside it), so a link on its path that moves meanwhile
// changes nothing for them. `dest` is never shown to the user: messages and records name
// `dest_path`.
struct ClaimedFiles {
  std::string key;
  std::shared_ptr<ClaimedFolder> folder;
  std::filesystem::path dest;
};

// What a step on the files does about a claimed folder that is not there: a run of a download that
// has written nothing in it yet makes it where the claim resolved it; nothing else ever does (see
// `DownloadEntry::folder_written`).
enum class MissingFolder { leave, make };

// The download's files where it claimed them, whatever its path leads to now. The claim's folder
// is opened (or shared with another step under way there); no lock is held meanwhile.
// Errors: no claim, a folder that is not there (`folder_gone_text`), or one that cannot be opened.
Result<ClaimedFiles> claimed_files(DownloadManager& manager, const DownloadEntry& entry,
                                   MissingFolder missing = MissingFolder::leave);

// The files a run writes: as `claimed_files`, and only while the download's path leads to that
// very folder; nothing is made before that is checked. Errors: those of `refused_destination`, or
// a folder that cannot be opened.
Result<ClaimedFiles> files_for_run(DownloadManager& manager, const DownloadEntry& entry,
                                   MissingFolder missing = MissingFolder::leave);

// Runs `touch` only while `entry` owns its destination, holding the claims meanwhile so that the
// name cannot change hands halfway, and gives it the final file's path through the claimed
// folder; returns whether it ran. A folder that is not there is left so: `touch` does not run.
// `touch` may take the entry's locks.
bool with_owned_files(DownloadManager& manager, const DownloadEntry& entry,
                      const std::function<void(const std::filesystem::path& files_at)>& touch);

// Writes the download's records as its state wants them: through its folder while it owns it and
// the folder is there, else in the data folder alone (the folder is never made for them).
void persist_where_reachable(DownloadManager& manager, DownloadEntry& entry);

// Runs `touch` on the files where the entry claimed them (through its folder), whatever its path
// leads to now, holding the claims meanwhile; returns whether it ran.
bool with_claimed_files(DownloadManager& manager, const DownloadEntry& entry,
                        const std::function<void(const std::filesystem::path& files_at)>& touch);

// Clean-ups act on the files where the download claimed them, whatever its path leads to now: a
// re-pointed link never turns them onto another download's or the user's files.

// What a cancelled download leaves: its part files, and the file of an FTP download unless that
// file is complete (it was hashed).
void remove_unfinished_files(DownloadManager& manager, DownloadEntry& entry);

// All that a cancelled download leaves goes: its unfinished files, its record file and its
// sidecar.
void remove_cancelled_files(DownloadManager& manager, DownloadEntry& entry);

// Removing a download: deletes its record file, sidecar and part files, its file unless it
// completed, its folder when left empty (and still the one it claimed), then frees the name.
void release_destination(DownloadManager& manager, DownloadEntry& entry);

}  // namespace tdm
