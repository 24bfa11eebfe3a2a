// JSON as a stream of events: a strict scanner of JSON text and a walk over a parsed value, both
// feeding one event interface, so that every reader sees text and parsed values alike.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tdm {

using Json = nlohmann::json;

// Receives the values of one JSON document in document order. Every call may refuse what it
// gets; the first refusal ends the reading with that error.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual Status null_value() = 0;
  virtual Status bool_value(bool value) = 0;
  // A non-negative integer without fraction or exponent that fits in 64 bits.
  virtual Status unsigned_value(std::uint64_t value) = 0;
  // Any other number (sign, fraction, exponent or too large), as written.
  virtual Status other_number(std::string_view text) = 0;
  // Text and keys are valid UTF-8 with their escapes decoded; they live until the call returns.
  virtual Status string_value(std::string_view text) = 0;
  virtual Status begin_object() = 0;
  virtual Status key(std::string_view key) = 0;
  virtual Status end_object() = 0;
  virtual Status begin_array() = 0;
  virtual Status end_array() = 0;
};

// Deeper nesting than this is refused: no record comes near it, and every open level costs memory.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Reads `text` as exactly one JSON value (RFC 8259) with nothing but space, tab, line feed and
// carriage return around it: a NUL byte, a byte-order mark or invalid UTF-8 is an error. Time
// and memory are linear in the text.
Status scan_json(std::string_view text, JsonEvents& events);

// The events of a parsed value, without recursion however deep it is.
Status emit_json(const Json& value, JsonEvents& events);

}  // namespace tdm
