// What the page sends through the bridge, decoded without any toolkit: a command call or an
// app-icon progress value, and the arguments of the window's own commands.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/result.h"

namespace tdm {

struct InvokeMessage {
  std::string command;
  std::string args_json;  // the page's argument object as compact JSON
};

struct ProgressMessage {
  std::optional<int> percent;  // 0..100, or none to remove the indicator
};

using BridgeMessage = std::variant<InvokeMessage, ProgressMessage>;

Result<BridgeMessage> decode_bridge_message(const std::string& text);

// The commands the window answers itself; every other name goes to the download manager.
inline constexpr const char* kClipboardRead = "clipboard_read_text";
inline constexpr const char* kClipboardWrite = "clipboard_write_text";
inline constexpr const char* kDialogOpen = "dialog_open";

struct ClipboardWriteArgs {
  std::string text;
};

struct DialogOpenArgs {
  bool directory = false;
  std::string title;
  std::optional<std::string> default_path;
  bool can_create_directories = false;
};

// Argument errors read as the download manager's: "invalid args `key` for command `name`: ...".
Result<ClipboardWriteArgs> decode_clipboard_write_args(const std::string& args_json);
Result<DialogOpenArgs> decode_dialog_open_args(const std::string& args_json);

// A command's result as the JSON text that settles the page's promise.
std::string json_string_or_null(const std::optional<std::string>& text);

}  // namespace tdm
