/*
 * Turns the page's JSON texts into typed values and reports bad input as an error text. A message
 * is first sorted into a command call or a progress value, with the command's arguments kept as
 * JSON text; the argument decoders read that text once the command's name has been matched. The
 * last function works the other way and builds a reply.
 */
#include "app/bridge_message.h"

#include "core/json_reader.h"
#include "downloader/manager/command_args.h"

namespace tdm {

Result<BridgeMessage> decode_bridge_message(const std::string& text) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed) return make_error("bridge message is not JSON: " + parsed.error());
  const Json& message = *parsed;
  if (!message.is_object()) return make_error("bridge message is not an object");

  // Looked up before the progress key, so a message holding both is a command call and its
  // progress value is ignored.
  if (auto command = message.find("invoke"); command != message.end()) {
    if (!command->is_string()) return make_error("bridge message: command name is not a text");
    auto args = message.find("args");
    Json args_value = args == message.end() ? Json::object() : *args;
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw there.
    return BridgeMessage{
        InvokeMessage{command->get<std::string>(),
                      args_value.dump(-1, ' ', false, Json::error_handler_t::replace)}};
  }
  if (auto progress = message.find("progress"); progress != message.end()) {
    if (progress->is_null()) return BridgeMessage{ProgressMessage{}};
    std::uint64_t percent = 0;
    // 100 passes and 101 is an error, so the narrowing to int below cannot lose anything.
    if (!read_json_value(*progress, percent) || percent > 100) {
      return make_error("setProgress takes a whole number from 0 to 100, or null");
    }
    return BridgeMessage{ProgressMessage{static_cast<int>(percent)}};
  }
  return make_error("bridge message has neither a command nor a progress value");
}

Result<ClipboardWriteArgs> decode_clipboard_write_args(const std::string& args_json) {
  CommandArgs args(kClipboardWrite, args_json);
  Result<std::string> text = args.required<std::string>("text");
  if (!text) return make_error(text.error());
  return ClipboardWriteArgs{std::move(*text)};
}

// Stops at the first bad argument, so the error names one key even when several are wrong.
Result<DialogOpenArgs> decode_dialog_open_args(const std::string& args_json) {
  CommandArgs args(kDialogOpen, args_json);
  Result<bool> directory = args.required<bool>("directory");
  if (!directory) return make_error(directory.error());
  Result<std::string> title = args.required<std::string>("title");
  if (!title) return make_error(title.error());
  Result<std::optional<std::string>> default_path = args.optional<std::string>("defaultPath");
  if (!default_path) return make_error(default_path.error());
  Result<std::optional<bool>> create = args.optional<bool>("canCreateDirectories");
  if (!create) return make_error(create.error());
  return DialogOpenArgs{*directory, std::move(*title), std::move(*default_path),
                        create->value_or(false)};
}

// An empty text gives a quoted empty string, not null, so the page can tell it from no text.
std::string json_string_or_null(const std::optional<std::string>& text) {
  return text ? dump_compact(OrderedJson(*text)) : std::string("null");
}

}  // namespace tdm
