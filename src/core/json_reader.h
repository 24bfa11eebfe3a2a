// The one JSON reader and writer of the program's records and command arguments.
//
// Reading rules shared by every record: one JSON value with only white space around it, members
// in any order, unknown keys skipped, a key given twice anywhere refused, required keys refused
// when missing, strict types (an unsigned number is a non-negative integer that fits in 64 bits,
// with no fraction, exponent or sign). A record declares its fields once, in writing order, by
// specialising RecordFields; reader and writer both follow that list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tdm {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text` as exactly one JSON value; a repeated key in any object is an error.
Result<Json> parse_json_strict(std::string_view text);

// Pretty (two-space) and compact text of a value; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_pretty(const OrderedJson& value);
std::string dump_compact(const OrderedJson& value);

template <typename Record, typename T>
struct Field {
  std::string_view key;
  T Record::*member;
  bool required;
};

template <typename Record, typename T>
constexpr Field<Record, T> required_field(std::string_view key, T Record::*member) {
  return {key, member, true};
}
template <typename Record, typename T>
constexpr Field<Record, T> optional_field(std::string_view key, T Record::*member) {
  return {key, member, false};
}

// Specialise with `static constexpr auto list = std::make_tuple(required_field(...), ...);`.
template <typename Record>
struct RecordFields;

template <typename T>
concept JsonRecord = requires {
  RecordFields<T>::list;
};

// ---- readers: each returns an empty text on success, else a description of the problem ----

std::string read_json_value(const Json& j, std::string& out);
std::string read_json_value(const Json& j, std::uint64_t& out);
std::string read_json_value(const Json& j, bool& out);

template <JsonRecord R>
std::string read_json_value(const Json& j, R& out);

template <typename T>
std::string read_json_value(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  std::string why = read_json_value(j, value);
  if (why.empty()) out = std::move(value);
  return why;
}

template <typename T>
std::string read_json_value(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) return "invalid type: expected a sequence";
  std::vector<T> values;
  values.reserve(j.size());
  for (const Json& element : j) {
    T value{};
    std::string why = read_json_value(element, value);
    if (!why.empty()) return why;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return {};
}

template <JsonRecord R>
std::string read_json_value(const Json& j, R& out) {
  if (!j.is_object()) return "invalid type: expected a map";
  constexpr auto& fields = RecordFields<R>::list;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  bool seen[count] = {};
  std::string why;
  for (auto it = j.begin(); it != j.end() && why.empty(); ++it) {
    const std::string& key = it.key();
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          // Visit fields in order; the first whose key matches reads the value.
          bool matched = false;
          (
              [&] {
                if (!matched && field.key == key) {
                  matched = true;
                  seen[index] = true;
                  std::string problem = read_json_value(it.value(), out.*(field.member));
                  if (!problem.empty()) why = "field `" + key + "`: " + problem;
                }
                ++index;
              }(),
              ...);
        },
        fields);
  }
  if (!why.empty()) return why;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (why.empty() && field.required && !seen[index]) {
                why = "missing field `" + std::string(field.key) + "`";
              }
              ++index;
            }(),
            ...);
      },
      fields);
  return why;
}

// Reads a whole text as one record.
template <typename T>
Result<T> read_json_text(std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return make_error(parsed.error());
  T out{};
  std::string why = read_json_value(*parsed, out);
  if (!why.empty()) return make_error(why);
  return out;
}

// ---- writers ----

inline OrderedJson to_json_value(const std::string& v) {
  return v;
}
inline OrderedJson to_json_value(std::uint64_t v) {
  return v;
}
inline OrderedJson to_json_value(bool v) {
  return v;
}

template <JsonRecord R>
OrderedJson to_json_value(const R& record);

template <typename T>
OrderedJson to_json_value(const std::optional<T>& v) {
  return v ? to_json_value(*v) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson to_json_value(const std::vector<T>& values) {
  OrderedJson array = OrderedJson::array();
  for (const T& v : values) array.push_back(to_json_value(v));
  return array;
}

template <JsonRecord R>
OrderedJson to_json_value(const R& record) {
  OrderedJson object = OrderedJson::object();
  std::apply(
      [&](const auto&... field) {
        ((object[std::string(field.key)] = to_json_value(record.*(field.member))), ...);
      },
      RecordFields<R>::list);
  return object;
}

}  // namespace tdm
