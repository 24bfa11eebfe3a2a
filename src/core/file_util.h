// Whole-file reads for the program's small records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tdm {

// The file's bytes; none when it cannot be opened or read (a folder included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The same, refusing content that is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tdm
