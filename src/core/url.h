// Small URL text helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tdm {

// Decodes %XX escapes. A "%" with fewer than two bytes after it is kept; a "%" followed by two
// bytes that are not both hexadecimal digits fails, as does a result that is not UTF-8.
// "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// Writes every byte for which `in_set` is true as %XX (upper-case hexadecimal); the others stay.
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char));

// True for ftp:// and ftps:// URLs (scheme in any case, nothing trimmed).
bool is_ftp_url(std::string_view url);

}  // namespace tdm
