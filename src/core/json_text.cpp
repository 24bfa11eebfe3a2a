#include "core/json_text.h"

#include <array>
#include <charconv>

#include "core/utf8.h"

namespace tdm {
namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

// Printable ASCII other than the quote and the backslash: the bytes that need no look.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The text's characters, escaped, between the quotes.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t pending = 0;  // start of the bytes that go out unchanged
  bool utf8_checked = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) continue;
    if (c >= 0x80) {
      if (utf8_checked) continue;
      // Everything before is ASCII, so the sequences start here. Checked once: texts are
      // nearly always well-formed, and the replacement path is the rare one.
      const std::string_view rest = text.substr(i);
      if (!is_valid_utf8(rest)) {
        out.append(text, pending, i - pending);
        append_escaped(out, utf8_lossy(rest));
        return;
      }
      utf8_checked = true;
      continue;
    }
    out.append(text, pending, i - pending);
    append_escape(out, c);
    pending = i + 1;
  }
  out.append(text, pending, text.size() - pending);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void append_json_u64(std::string& out, std::uint64_t value) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_json_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void append_json_null(std::string& out) {
  out += "null";
}

}  // namespace tdm
