// A folder held open by descriptor, so that the steps on the files in it stay in that folder
// whatever happens to the paths that lead to it: a link on the way that is re-pointed after the
// folder was opened changes nothing for them. It is held for one step (a run, a clean-up, a
// hash), never for as long as a download is listed: an open descriptor keeps its file system from
// being unmounted and counts against the process's open-file limit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/file_util.h"
#include "core/result.h"

namespace tdm {

class ClaimedFolder {
 public:
  // The folder at `real`, an absolute path without links (as a claim resolves it), shared with
  // every other step under way in that folder while it is still there under that path; the
  // descriptor closes when the last of them lets go. Errors: the folder is missing, is not a
  // folder, or is reached through a link now ("no se pudo abrir la carpeta de destino …").
  static Result<std::shared_ptr<ClaimedFolder>> open(const std::filesystem::path& real);

  ClaimedFolder(const ClaimedFolder&) = delete;
  ClaimedFolder& operator=(const ClaimedFolder&) = delete;

  // The path of `name` in this folder through the held descriptor ("/proc/self/fd/N/name"):
  // every path-based system call on it resolves the folder through the descriptor. Valid only
  // while this object lives; never shown to the user.
  std::filesystem::path file(const std::filesystem::path& name) const;

  // Whether `folder`, a path that may go through links, leads to this very folder now.
  bool is_at(const std::filesystem::path& folder) const;

  // The path the folder was opened at.
  const std::filesystem::path& real() const { return real_; }

  // Where the held folder is now: still at `real()`, moved (renamed) to `path`, deleted, or out
  // of reach (its disk was detached: the kernel names it by a path within that disk, which leads
  // nowhere, or to something else, from here).
  struct Place {
    enum class Kind { in_place, moved, deleted, unreachable };
    Kind kind = Kind::in_place;
    std::filesystem::path path;  // where it is now, when moved: a path that leads to it
  };
  Place place_now() const;

  // Why nothing can be written in the folder (the system's text), or nothing when it takes writes.
  std::optional<std::string> write_refusal() const;

 private:
  ClaimedFolder(UniqueFd fd, std::filesystem::path real, dev_t device, ino_t inode);
  // Whether the folder is still there under `real_`, with no link on the way.
  bool still_at_real() const;

  UniqueFd fd_;
  std::filesystem::path real_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace tdm
