/*
 * Two-way percent coding of raw bytes plus a scheme test; percent_decode() judges its result as a
 * whole, while percent_encode() leaves the choice of bytes to its caller's predicate.
 */
#include "core/url.h"

#include "core/utf8.h"

namespace tdm {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound lets an escape end the text: in "%41", i is 0 and 2 < 3, so it becomes "A", while
    // "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // Checked after decoding because one character can span several escapes, such as "%C3%A9".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_ftp_url(std::string_view url) {
  std::string lower = ascii_lower(url);
  return lower.starts_with("ftp://") || lower.starts_with("ftps://");
}

}  // namespace tdm
