// A command's arguments read from the page's argument object, one key at a time, with the texts
// the page receives when one cannot be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"

namespace tdm {

// "invalid args `{key}` for command `{command}`: {why}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);

// "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

class CommandArgs {
 public:
  // `args_json` is the page's argument object as JSON text. A key given twice keeps its last
  // value, as the window's bridge hands it over; anything but an object holds no key.
  CommandArgs(std::string command, std::string_view args_json);

  const std::string& command() const { return command_; }

  // The value of a key that must be there (null is read as the type's own reading of null).
  template <typename T>
  Result<T> required(std::string_view key) const {
    if (!parse_error_.empty()) return make_error(invalid_args_text(key, command_, parse_error_));
    const Json* value = find(key);
    if (value == nullptr) {
      return make_error(invalid_args_text(key, command_, missing_key_text(command_, key)));
    }
    T out{};
    Status read = read_json_value(*value, out);
    if (!read) return make_error(invalid_args_text(key, command_, read.error()));
    return out;
  }

  // The value of a key whose absence counts as null.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (!parse_error_.empty()) return make_error(invalid_args_text(key, command_, parse_error_));
    const Json* value = find(key);
    if (value == nullptr) return std::optional<T>{};
    std::optional<T> out;
    Status read = read_json_value(*value, out);
    if (!read) return make_error(invalid_args_text(key, command_, read.error()));
    return out;
  }

  // The raw value of a key, or null when it is missing.
  const Json* find(std::string_view key) const;

 private:
  std::string command_;
  Json object_;
  std::string parse_error_;
};

}  // namespace tdm
