/*
 * Parses a command's arguments once and keeps a failure for later, so that the typed readers can
 * report it under the key they were asked for.
 */
#include "downloader/manager/command_args.h"

namespace tdm {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view why) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(why);
  return text;
}

// Used as the reason inside invalid_args_text(), so the command's name appears twice in the final
// message.
std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)) {
  // A plain parse: the bridge has already reduced a repeated key to its last value.
  try {
    object_ = Json::parse(args_json.begin(), args_json.end());
  } catch (const Json::exception& e) {
    parse_error_ = e.what();
  }
}

const Json* CommandArgs::find(std::string_view key) const {
  // The returned pointer refers into object_ and is valid only as long as this CommandArgs.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

}  // namespace tdm
