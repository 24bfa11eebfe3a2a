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
// while the files were claimed at `claimed` (both absolute, folders resolved). A finished
// download is told where its file is; an unfinished one how to resume.
std::string moved_folder_text(const DownloadEntry& entry, const std::filesystem::path& now,
                              const std::filesystem::path& claimed);

// Why a step cannot reach the folder where the download claimed its files: it is not there any
// more (moved, deleted, or on a disk that is out; the program cannot tell which, and never makes
// it again). Says what to do, for a finished download and for an unfinished one.
std::string folder_gone_text(const DownloadEntry& entry);

// The message a run ends with when the folder it worked in is no longer at its place (moved,
// deleted or detached meanwhile); nothing while it is. Names no path that leads nowhere.
std::optional<std::string> folder_left_text(const DownloadEntry& entry,
                                            const ClaimedFolder& folder);

// The message of a run that failed with the engine's `message`: what became of the folder when the
// folder itself is the cause (moved, deleted, not writable), else `message` as it is.
std::string run_failure_text(const DownloadEntry& entry, const ClaimedFolder& folder,
                             const std::string& message);

// The error a finished download shows when its sidecar could not be written (for the system's
// reason `why`) and so its record file was kept; `verdict` is the text of a digest that did not
// match, which it keeps.
std::string record_kept_text(const DownloadEntry& entry, const std::string& why,
                             const std::optional<std::string>& verdict);

}  // namespace tdm
