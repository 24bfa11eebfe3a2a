/*
 * Validation, lossy conversion and trimming step through text with sequence_length(), which
 * decodes one sequence and tells how far to move on. utf8_prefix() and ascii_lower() need only
 * look at single bytes. trim() and utf8_prefix() return views into their argument, so the caller's
 * text must outlive the result.
 */
#include "core/utf8.h"

#include <cstdint>

namespace tdm {
namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed. On failure
// `bad` is the number of bytes to replace by one U+FFFD (the maximal ill-formed subpart).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  // Only the second byte has special bounds. They shut out overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t t = b(i + k);
    std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) return 0;
    // Counts the bytes accepted so far: E2 82 followed by "A" fails with `bad` at 2, so both bytes
    // share one U+FFFD and "A" is read again.
    bad = k + 1;
    // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad;
  char32_t cp;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad;
  char32_t cp;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0, end = text.size(), bad;
  char32_t cp;
  while (start < end) {
    std::size_t n = sequence_length(text, start, bad, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Walk back to the start of the last character each time.
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t n = sequence_length(text, k, bad, cp);
    // The sequence must end exactly at `end`; a stray continuation byte after a space would
    // otherwise be dropped with it.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view utf8_prefix(std::string_view text, std::size_t most_bytes) {
  if (text.size() <= most_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character. Cutting "a€" (4 bytes) at 3 moves back to 1 and gives "a".
  std::size_t end = most_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tdm
