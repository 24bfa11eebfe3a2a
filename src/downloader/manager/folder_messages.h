// What became of a download's folder, in the user's words. Each message names the folder as the
// user chose it and says what happened to it (moved, deleted, not writable, re-pointed) and how to
// go on; none names a path the program reaches the files through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/claimed_folder.h"
#include "downloader/model/download_entry.h"

namespace tdm {

// Why a step may not touch the download's files through its path: the path resolves to `now`,
// while the files were claimed at `claimed` (both absolute, folders resolved).
std::string moved_folder_text(const DownloadEntry& entry, const std::filesystem::path& now,
                              const std::filesystem::path& claimed);

// The message a run ends with when the folder it worked in is no longer at its place (moved or
// deleted meanwhile); nothing while it is.
std::optional<std::string> folder_left_text(const DownloadEntry& entry,
                                            const ClaimedFolder& folder);

// The message of a run that failed with the engine's `message`: what became of the folder when the
// folder itself is the cause (moved, deleted, not writable), else `message` as it is.
std::string run_failure_text(const DownloadEntry& entry, const ClaimedFolder& folder,
                             const std::string& message);

// The error a finished download shows when its sidecar could not be written and so its record file
// was kept.
std::string record_kept_text(const DownloadEntry& entry, const ClaimedFolder& folder);

}  // namespace tdm
