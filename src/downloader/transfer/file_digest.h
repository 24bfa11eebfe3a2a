// SHA-256 of a file on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tdm {

// 64 lower-case hexadecimal characters, or none when the file cannot be opened or read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tdm
