// Compact JSON written straight into a text, without building a JSON value first: the views the
// page receives are written many times a second, and a thousand at once by get_state. The bytes
// are those of dump_compact for the same values: the same escapes, UTF-8 passed through, each
// ill-formed UTF-8 sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_reader.h"

namespace tdm {

void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_bool(std::string& out, bool value);
void append_json_null(std::string& out);

inline void append_json(std::string& out, const std::string& text) {
  append_json_string(out, text);
}
inline void append_json(std::string& out, std::uint64_t value) {
  append_json_u64(out, value);
}
inline void append_json(std::string& out, bool value) {
  append_json_bool(out, value);
}
// A literal would otherwise be taken as a boolean.
void append_json(std::string& out, const char* text) = delete;

template <JsonRecord R>
void append_json(std::string& out, const R& record);

template <typename T>
void append_json(std::string& out, const std::optional<T>& value) {
  if (value) {
    append_json(out, *value);
  } else {
    append_json_null(out);
  }
}

template <typename T>
void append_json(std::string& out, const std::vector<T>& values) {
  out += '[';
  bool first = true;
  for (const T& value : values) {
    if (!first) out += ',';
    first = false;
    append_json(out, value);
  }
  out += ']';
}

// An object written member by member, in the order of the calls.
class JsonObjectText {
 public:
  explicit JsonObjectText(std::string& out) : out_(out) { out_ += '{'; }
  template <typename T>
  JsonObjectText& member(std::string_view key, const T& value) {
    key_(key);
    append_json(out_, value);
    return *this;
  }
  JsonObjectText& string_member(std::string_view key, std::string_view value) {
    key_(key);
    append_json_string(out_, value);
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  // Keys are the program's own field names, plain ASCII with nothing to escape.
  void key_(std::string_view key) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_.append(key);
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

// A record's declared fields in their writing order, as to_json_value writes them.
template <JsonRecord R>
void append_json(std::string& out, const R& record) {
  JsonObjectText object(out);
  std::apply([&](const auto&... field) { (object.member(field.key, record.*(field.member)), ...); },
             RecordFields<R>::list);
  object.close();
}

}  // namespace tdm
