/*
 * Turns JSON into calls on JsonEvents, from text or from a parsed value. For text, a Scanner walks
 * one byte position through the input: run reads a value, after_value then closes containers or
 * moves past a comma, and expecting_value_ tells run that another value must be read first. Keys
 * are read as soon as a member starts, so read_value only meets values. For a parsed value, a
 * stack of iterators takes the place of recursion. Both stop at the first error, whether from the
 * syntax or the receiver, and events already sent are not taken back.
 */
#include "core/json_events.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace tdm {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates do not get here: read_escape joins a pair into one code point or refuses it.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: its top bits, 3, go into the first byte and its low six, 0x29, into
    // the second.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One pass over the text with an explicit stack of open containers, so that neither time nor
// the call stack depends on how the values nest.
class Scanner {
 public:
  Scanner(std::string_view text, JsonEvents& events) : text_(text), events_(events) {}

  // Alternates between reading a value and dealing with what follows it, until after_value finds
  // the end of the text with no container open.
  Status run() {
    skip_space();
    for (;;) {
      Status value = read_value();
      if (!value) return value;
      if (expecting_value_) continue;  // a container opened, or a member's key was read
      Status after = after_value();
      if (!after) return after;
      if (done_) return ok_status();
    }
  }

 private:
  // The offset counts bytes from 0 and is wherever pos_ stands, so a caller that has read past the
  // fault moves pos_ back first.
  Error syntax(std::string_view what) const {
    return make_error(std::string(what) + " at byte " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // Reads one value; an opened container leaves `expecting_value_` set when its first member
  // or element follows.
  Status read_value() {
    expecting_value_ = false;
    if (at_end()) return syntax("EOF while parsing a value");
    switch (peek()) {
      case '{':
        return open('{');
      case '[':
        return open('[');
      case '"': {
        Result<std::string_view> text = read_string();
        if (!text) return make_error(text.error());
        return events_.string_value(*text);
      }
      case 't':
        return literal("true", [&] { return events_.bool_value(true); });
      case 'f':
        return literal("false", [&] { return events_.bool_value(false); });
      case 'n':
        return literal("null", [&] { return events_.null_value(); });
      default:
        if (peek() == '-' || is_digit(peek())) return read_number();
        return syntax("expected value");
    }
  }

  Status open(char bracket) {
    // Checked before the event is sent: 512 open containers are accepted, and the bracket of a
    // 513th is refused without a begin call.
    if (open_.size() >= kMaxJsonDepth) return syntax("nesting too deep");
    ++pos_;
    Status begun = bracket == '{' ? events_.begin_object() : events_.begin_array();
    if (!begun) return begun;
    open_.push_back(bracket);
    skip_space();
    const char closing = bracket == '{' ? '}' : ']';
    if (!at_end() && peek() == closing) return ok_status();  // empty: after_value closes it
    expecting_value_ = true;
    // For an object the key and its colon are consumed here, so run goes straight on to the
    // member's value.
    return bracket == '{' ? read_key() : ok_status();
  }

  // After a value: close finished containers, or move on to the next member or element.
  Status after_value() {
    // One value can end several containers: after the 1 in `[[1]]` this closes both arrays, then
    // finds the stack empty and finishes.
    for (;;) {
      skip_space();
      if (open_.empty()) {
        if (!at_end()) return syntax("trailing characters");
        done_ = true;
        return ok_status();
      }
      const bool object = open_.back() == '{';
      if (at_end())
        return syntax(object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_space();
        // A value must follow the comma, so `[1,]` fails in read_value with "expected value" and
        // `{"a":1,}` in read_key with "expected a key".
        expecting_value_ = true;
        return object ? read_key() : ok_status();
      }
      if (peek() != (object ? '}' : ']')) {
        return syntax(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      ++pos_;
      open_.pop_back();
      Status closed = object ? events_.end_object() : events_.end_array();
      if (!closed) return closed;
    }
  }

  Status read_key() {
    if (at_end() || peek() != '"') return syntax("expected a key");
    Result<std::string_view> key = read_string();
    if (!key) return make_error(key.error());
    // Handed on at once, since the view may point into scratch_, which the next string clears.
    Status taken = events_.key(*key);
    if (!taken) return taken;
    skip_space();
    if (at_end() || peek() != ':') return syntax("expected `:`");
    ++pos_;
    skip_space();
    return ok_status();
  }

  template <typename Emit>
  Status literal(std::string_view word, Emit emit) {
    // substr stops at the end of the text, so a cut-off `tru` simply does not match. What comes
    // after the word is left to after_value: `truex` passes here and then fails at the x.
    if (text_.substr(pos_, word.size()) != word) return syntax("expected value");
    pos_ += word.size();
    return emit();
  }

  Status read_number() {
    const std::size_t start = pos_;
    bool plain = true;  // no sign, fraction or exponent
    if (peek() == '-') {
      plain = false;
      ++pos_;
    }
    if (at_end() || !is_digit(peek())) return syntax("invalid number");
    // A leading zero stands alone: `01` reads as 0, and after_value then refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      plain = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return syntax("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      plain = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return syntax("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (plain) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // Fails above 2^64 - 1, so 18446744073709551616 falls through and reaches the receiver as
      // text.
      if (ec == std::errc() && end == number.data() + number.size()) {
        return events_.unsigned_value(value);
      }
    }
    // As in the JSON library, a number beyond the range of a double has no value and is refused
    // here, whoever reads it (a skipped member too); one below that range is zero.
    errno = 0;
    // Copied to a string because strtod needs a terminating NUL, which a view into the input does
    // not have.
    const double real = std::strtod(std::string(number).c_str(), nullptr);
    // ERANGE is also possible for numbers too small, so infinity tells the two apart: 1e400 is
    // refused, while 1e-400 is passed on as written.
    if (errno == ERANGE && std::isinf(real)) {
      pos_ = start;
      return syntax("number out of range");
    }
    return events_.other_number(number);
  }

  // At the opening quotation mark. The text is a view into the input when it holds no escape,
  // else into a scratch buffer; either stays valid until the next string is read.
  Result<std::string_view> read_string() {
    ++pos_;
    // Start of the bytes not yet copied. For `a\nb` the scratch buffer takes "a", then the decoded
    // line feed, and the tail "b" at the closing quote.
    std::size_t chunk = pos_;
    bool copied = false;
    scratch_.clear();
    for (;;) {
      if (at_end()) return syntax("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        const std::string_view tail = text_.substr(chunk, pos_ - chunk);
        ++pos_;
        if (!copied) return tail;
        scratch_.append(tail);
        return std::string_view(scratch_);
      }
      if (c == '\\') {
        scratch_.append(text_.substr(chunk, pos_ - chunk));
        copied = true;
        Status escape = read_escape();
        if (!escape) return make_error(escape.error());
        // The escape's own bytes are skipped, as their decoded form is already in the scratch
        // buffer.
        chunk = pos_;
      } else if (c < 0x20) {
        return syntax("control character in string");
      } else if (c < 0x80) {
        ++pos_;
      } else {
        // A well-formed multi-byte sequence holds no ASCII byte: check the whole run at once.
        std::size_t end = pos_;
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
        if (!is_valid_utf8(text_.substr(pos_, end - pos_))) return syntax("invalid UTF-8");
        pos_ = end;
      }
    }
  }

  // At the backslash; appends the decoded character to the scratch buffer.
  Status read_escape() {
    ++pos_;
    if (at_end()) return syntax("EOF while parsing a string");
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_ += c;
        return ok_status();
      case 'b':
        scratch_ += '\b';
        return ok_status();
      case 'f':
        scratch_ += '\f';
        return ok_status();
      case 'n':
        scratch_ += '\n';
        return ok_status();
      case 'r':
        scratch_ += '\r';
        return ok_status();
      case 't':
        scratch_ += '\t';
        return ok_status();
      case 'u':
        break;
      default:
        // Back onto the letter after the backslash, so that the error gives its offset.
        --pos_;
        return syntax("invalid escape");
    }
    Result<char32_t> unit = read_hex4();
    if (!unit) return make_error(unit.error());
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone trailing surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return syntax("lone leading surrogate");
      pos_ += 2;
      Result<char32_t> low = read_hex4();
      if (!low) return make_error(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return syntax("lone leading surrogate");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(scratch_, cp);
    return ok_status();
  }

  Result<char32_t> read_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      // The end of the text counts as a bad digit, so a cut-off escape gets the same error.
      const int digit = at_end() ? -1 : hex_value(peek());
      if (digit < 0) return syntax("invalid \\u escape");
      value = value * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return value;
  }

  std::string_view text_;
  JsonEvents& events_;
  // Does not pass text_.size(): each step forward follows a look at the byte there, and substr
  // would throw beyond the end.
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' or '[' of every open container
  std::string scratch_;
  bool expecting_value_ = false;
  bool done_ = false;
};

Status emit_scalar(const Json& value, JsonEvents& events) {
  switch (value.type()) {
    case Json::value_t::null:
      return events.null_value();
    case Json::value_t::boolean:
      return events.bool_value(value.get<bool>());
    case Json::value_t::number_unsigned:
      return events.unsigned_value(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      return events.other_number(value.dump());
    case Json::value_t::string:
      return events.string_value(value.get_ref<const std::string&>());
    // Binary and discarded values end here; objects and arrays do not, as emit_json opens those
    // itself.
    default:
      return make_error("unsupported JSON value");
  }
}

}  // namespace

Status scan_json(std::string_view text, JsonEvents& events) {
  return Scanner(text, events).run();
}

// Holds pointers and iterators into root, which must stay unchanged until the walk ends. There is
// no depth limit as in scan_json; the stack grows on the heap instead.
Status emit_json(const Json& root, JsonEvents& events) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  // Set while a value waits to be sent, null when the walk goes on in the innermost container.
  // `{"a":[1]}` gives begin_object, key a, begin_array, 1, end_array, end_object.
  const Json* value = &root;
  for (;;) {
    if (value) {
      Status emitted = ok_status();
      if (value->is_object()) {
        emitted = events.begin_object();
        open.push_back({value, value->begin()});
      } else if (value->is_array()) {
        emitted = events.begin_array();
        open.push_back({value, value->begin()});
      } else {
        emitted = emit_scalar(*value, events);
      }
      if (!emitted) return emitted;
      value = nullptr;
    }
    if (open.empty()) return ok_status();
    // Fetched anew each round, because a push_back may move the stack's entries.
    Open& top = open.back();
    if (top.next == top.container->end()) {
      Status closed = top.container->is_object() ? events.end_object() : events.end_array();
      if (!closed) return closed;
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) {
      Status keyed = events.key(top.next.key());
      if (!keyed) return keyed;
    }
    value = &*top.next;
    // Moved on before the value is sent, so the container resumes at the next member once a nested
    // one has closed.
    ++top.next;
  }
}

}  // namespace tdm
