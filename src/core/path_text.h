// Text that is about to name a file. The system reads a path only up to its first NUL byte, so
// text holding one would name another file: "/d/file.iso\0.tovrin.json" opens "/d/file.iso".
// Every text that becomes a path goes through here first.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace tdm {

// Fails with "la ruta contiene un carácter nulo" when `text` holds a NUL byte.
Status check_path_text(std::string_view text);

// The path named by `text`, refused as check_path_text says.
Result<std::filesystem::path> path_from_text(std::string_view text);

}  // namespace tdm
