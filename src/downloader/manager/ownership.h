// Who may touch a destination's files. A download owns its destination (final file, part files,
// sidecar) for as long as it is listed, whatever its state; only removing it frees the name.
// Every claim, release and clean-up of a destination's files goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
bool is_path_free(const std::map<std::string, std::string>& reserved_paths,
                  const std::filesystem::path& path);

// Free: none of the files it would write is a file of a listed download (final, sidecar or part
// file), and nothing lies on disk at it, at its sidecar or at any of its part files (a new
// download never starts from files it did not write, nor writes over another's).
bool is_destination_free(const std::map<std::string, std::string>& reserved,
                         const std::filesystem::path& dest_path,
                         std::uint64_t parts = kMostSegments);

// Gives the destination to `id`; false (and nothing changed) when another download owns it.
bool claim_destination(std::map<std::string, std::string>& reserved,
                       const std::filesystem::path& dest_path, const std::string& id);

// Runs `touch` only while `entry` owns its destination, holding the claims meanwhile so that the
// name cannot change hands halfway; returns whether it ran. `touch` may take the entry's locks.
bool with_owned_files(DownloadManager& manager, const DownloadEntry& entry,
                      const std::function<void()>& touch);

// What a cancelled download leaves: its part files, and the file of an FTP download unless that
// file is complete (it was hashed). Only while the entry owns them.
void remove_unfinished_files(DownloadManager& manager, DownloadEntry& entry);

// All that a cancelled download leaves goes: its unfinished files, its record file and its
// sidecar. Only while the entry owns them.
void remove_cancelled_files(DownloadManager& manager, DownloadEntry& entry);

// Removing a download: deletes its record file, sidecar and part files, its file unless it
// completed, its folder when left empty, then frees the name. Only for the owner.
void release_destination(DownloadManager& manager, DownloadEntry& entry);

}  // namespace tdm
