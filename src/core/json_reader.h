// The one JSON reader and writer of the program's records and command arguments.
//
// Reading rules shared by every record: one JSON value with only white space around it, members
// in any order, unknown keys skipped, a key given twice anywhere refused, required keys refused
// when missing, strict types (an unsigned number is a non-negative integer that fits in 64 bits,
// with no fraction, exponent or sign). A record declares its fields once, in writing order, by
// specialising RecordFields; reader and writer both follow that list. Text is read straight into
// the record, in time and memory linear in its length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_events.h"
#include "core/json_value_reader.h"
#include "core/result.h"

namespace tdm {

using OrderedJson = nlohmann::ordered_json;

// Parses `text` as exactly one JSON value; a repeated key in any object is an error.
Result<Json> parse_json_strict(std::string_view text);

// Pretty (two-space) and compact text of a value; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_pretty(const OrderedJson& value);
std::string dump_compact(const OrderedJson& value);

template <typename Record, typename T>
struct Field {
  using value_type = T;
  std::string_view key;
  T Record::*member;
  bool required;
  // A rule the value must meet beyond its type (text that becomes a path, say), or none.
  Status (*check)(const T&) = nullptr;
};

template <typename Record, typename T>
constexpr Field<Record, T> required_field(std::string_view key, T Record::*member,
                                          Status (*check)(const T&) = nullptr) {
  return {key, member, true, check};
}
template <typename Record, typename T>
constexpr Field<Record, T> optional_field(std::string_view key, T Record::*member,
                                          Status (*check)(const T&) = nullptr) {
  return {key, member, false, check};
}

// Specialise with `static constexpr auto list = std::make_tuple(required_field(...), ...);`.
template <typename Record>
struct RecordFields;

template <typename T>
concept JsonRecord = requires {
  RecordFields<T>::list;
};

// A record: each known member read by the reader of its field, unknown ones skipped.
template <JsonRecord R>
class Reader<R> final : public ValueReader {
  using FieldList = std::remove_cvref_t<decltype(RecordFields<R>::list)>;
  static constexpr std::size_t kCount = std::tuple_size_v<FieldList>;

  template <typename List>
  struct ReadersOf;
  template <typename... F>
  struct ReadersOf<std::tuple<F...>> {
    using type = std::tuple<Reader<typename F::value_type>...>;
  };

  static constexpr std::array<std::string_view, kCount> kKeys = std::apply(
      [](const auto&... field) { return std::array<std::string_view, kCount>{field.key...}; },
      RecordFields<R>::list);

 public:
  void bind(R* out) { out_ = out; }

  Result<ValueReader*> begin_object() override {
    seen_.fill(false);
    unknown_keys_.clear();
    next_ = 0;
    return this;
  }

  Result<ValueReader*> member(std::string_view key) override {
    current_.assign(key);
    const std::size_t index = index_of(key);
    if (index == kCount) {
      if (!unknown_keys_.emplace(key).second) return duplicate();
      return &skip_;
    }
    if (seen_[index]) return duplicate();
    seen_[index] = true;
    next_ = index + 1;
    return bind_field(index, std::make_index_sequence<kCount>());
  }

  Status end_object() override { return finish(std::make_index_sequence<kCount>()); }

  std::string context() const override { return "field `" + current_ + "`: "; }

 protected:
  std::string_view expected() const override { return "a map"; }

 private:
  Error duplicate() const { return make_error("duplicate field `" + current_ + "`"); }

  // Members usually come in writing order: try the field after the last one first.
  std::size_t index_of(std::string_view key) const {
    if (next_ < kCount && kKeys[next_] == key) return next_;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kKeys[i] == key) return i;
    }
    return kCount;
  }

  template <std::size_t... I>
  ValueReader* bind_field(std::size_t index, std::index_sequence<I...>) {
    ValueReader* reader = nullptr;
    ((I == index ? (std::get<I>(readers_).bind(&(out_->*std::get<I>(RecordFields<R>::list).member)),
                    reader = &std::get<I>(readers_))
                 : nullptr),
     ...);
    return reader;
  }

  // Required fields present, then the rules of the fields read, in writing order.
  template <std::size_t... I>
  Status finish(std::index_sequence<I...>) {
    Status result = ok_status();
    (
        [&] {
          const auto& field = std::get<I>(RecordFields<R>::list);
          if (!result) return;
          if (!seen_[I]) {
            if (field.required)
              result = make_error("missing field `" + std::string(field.key) + "`");
            return;
          }
          // Through a variable: the list is constant, and testing a known function's address
          // directly makes GCC warn that it is never null.
          const auto check = field.check;
          if (check == nullptr) return;
          Status valid = check(out_->*field.member);
          if (!valid) result = valid.error_with_prefix("field `" + std::string(field.key) + "`: ");
        }(),
        ...);
    return result;
  }

  R* out_ = nullptr;
  typename ReadersOf<FieldList>::type readers_;
  SkipReader skip_;
  std::array<bool, kCount> seen_{};
  std::unordered_set<std::string> unknown_keys_;
  std::string current_;  // the key of the member being read
  std::size_t next_ = 0;
};

// Reads a parsed value into `out` (a record, text, u64, boolean, optional or list of these).
// On failure `out` may be partly filled.
template <typename T>
Status read_json_value(const Json& value, T& out) {
  Reader<T> reader;
  reader.bind(&out);
  ReaderStack stack(reader);
  return emit_json(value, stack);
}

// Reads a whole text as one value, building nothing that the value does not keep.
template <typename T>
Result<T> read_json_text(std::string_view text) {
  T out{};
  Reader<T> reader;
  reader.bind(&out);
  ReaderStack stack(reader);
  Status read = scan_json(text, stack);
  if (!read) return make_error(read.error());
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
