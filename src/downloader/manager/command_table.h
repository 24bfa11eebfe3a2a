// The page's eighteen commands behind one GTK-free entry point, with the setup hook and the exit
// handling. The window and the headless driver call it the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"

namespace tdm {

// Settles one page promise: the command's result as compact JSON text, or the error text that
// rejects it. Called exactly once per handled command, from the command's own task thread.
using CommandReply = std::function<void(Result<std::string> json_or_error)>;

// "Command {} not found": the text a caller rejects with when `route_command` did not handle a
// name.
std::string command_not_found_text(const std::string& name);

class CommandGates;

class CommandTable {
 public:
  CommandTable(std::shared_ptr<DownloadManager> manager, std::shared_ptr<EventSink> app_handle);

  // Starts the named command as a task of its own and returns true without waiting for it.
  // Returns false, and never calls `reply`, when `name` is not one of the eighteen commands
  // (exact, case-sensitive match). `args_json` is the page's argument object as JSON text.
  bool route_command(const std::string& name, const std::string& args_json, CommandReply reply);

  // The setup hook: starts the two restore tasks and returns at once. `get_state` answers only
  // once both have listed what they found.
  void on_setup();

  // The exit-requested and exit events: saves every unfinished download as paused. Blocks.
  void on_exit_event();

  const std::shared_ptr<DownloadManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<DownloadManager> manager_;
  std::shared_ptr<EventSink> app_handle_;
  std::shared_ptr<CommandGates> gates_;
};

}  // namespace tdm
