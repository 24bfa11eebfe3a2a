// The folder a new download goes into, from the folder text the page sent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tdm {

// `requested` absent or blank: `default_dir`. "~" alone or followed by "/": the home folder, with
// the rest of the text under it. Any other relative folder is taken under the home folder too: a
// desktop program's working folder is nowhere the user can see, so nothing may land there. An
// absolute folder is used as it is. "~name" (another user's home) is refused with a Spanish
// message rather than guessed at.
Result<std::filesystem::path> download_folder(const std::optional<std::string>& requested,
                                              const std::filesystem::path& home,
                                              const std::filesystem::path& default_dir);

}  // namespace tdm
