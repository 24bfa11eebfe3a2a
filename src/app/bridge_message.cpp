#include "app/bridge_message.h"

#include "core/json_reader.h"

namespace tdm {
namespace {

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// Reads one key of a command's argument object; `required` keys must be present.
template <typename T>
std::string read_arg(const Json& args, const std::string& command, const std::string& key,
                     bool required, T& out) {
  auto it = args.find(key);
  if (it == args.end()) {
    return required
               ? invalid_args(key, command, "command " + command + " missing required key " + key)
               : std::string();
  }
  std::string why = read_json_value(*it, out);
  return why.empty() ? why : invalid_args(key, command, why);
}

Result<Json> parse_args(const std::string& args_json, const std::string& command) {
  Result<Json> args = parse_json_strict(args_json);
  if (!args) return make_error("invalid args for command `" + command + "`: " + args.error());
  if (!args->is_object()) {
    return make_error("invalid args for command `" + command + "`: expected an object");
  }
  return args;
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(const std::string& text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return make_error("bridge message is not JSON: " + parsed.error());
  const Json& message = *parsed;
  if (!message.is_object()) return make_error("bridge message is not an object");

  if (auto command = message.find("invoke"); command != message.end()) {
    if (!command->is_string()) return make_error("bridge message: command name is not a text");
    auto args = message.find("args");
    Json args_value = args == message.end() ? Json::object() : *args;
    return BridgeMessage{
        InvokeMessage{command->get<std::string>(),
                      args_value.dump(-1, ' ', false, Json::error_handler_t::replace)}};
  }
  if (auto progress = message.find("progress"); progress != message.end()) {
    if (progress->is_null()) return BridgeMessage{ProgressMessage{}};
    std::uint64_t percent = 0;
    if (!read_json_value(*progress, percent).empty() || percent > 100) {
      return make_error("setProgress takes a whole number from 0 to 100, or null");
    }
    return BridgeMessage{ProgressMessage{static_cast<int>(percent)}};
  }
  return make_error("bridge message has neither a command nor a progress value");
}

bool is_window_command(const std::string& name) {
  return name == kClipboardRead || name == kClipboardWrite || name == kDialogOpen;
}

Result<ClipboardWriteArgs> decode_clipboard_write_args(const std::string& args_json) {
  const std::string command = kClipboardWrite;
  Result<Json> args = parse_args(args_json, command);
  if (!args) return make_error(args.error());
  ClipboardWriteArgs out;
  if (std::string why = read_arg(*args, command, "text", true, out.text); !why.empty()) {
    return make_error(why);
  }
  return out;
}

Result<DialogOpenArgs> decode_dialog_open_args(const std::string& args_json) {
  const std::string command = kDialogOpen;
  Result<Json> args = parse_args(args_json, command);
  if (!args) return make_error(args.error());
  DialogOpenArgs out;
  std::optional<bool> create;
  std::string why = read_arg(*args, command, "directory", true, out.directory);
  if (why.empty()) why = read_arg(*args, command, "title", true, out.title);
  if (why.empty()) why = read_arg(*args, command, "defaultPath", false, out.default_path);
  if (why.empty()) why = read_arg(*args, command, "canCreateDirectories", false, create);
  if (!why.empty()) return make_error(why);
  out.can_create_directories = create.value_or(false);
  return out;
}

std::string json_string_or_null(const std::optional<std::string>& text) {
  return text ? dump_compact(OrderedJson(*text)) : std::string("null");
}

}  // namespace tdm
