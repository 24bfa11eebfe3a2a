// UTF-8 text helpers: lossy conversion of raw bytes, Unicode-aware trimming and cutting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tdm {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Returns `bytes` as UTF-8 text; every ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The display text of a path: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);

// The longest start of `text` in at most `most_bytes` bytes that does not end inside a UTF-8
// character.
std::string_view utf8_prefix(std::string_view text, std::size_t most_bytes);

// ASCII lower-casing; other bytes stay as they are.
std::string ascii_lower(std::string_view text);

}  // namespace tdm
