// The window: a GTK application with one window holding the page's web view, locked to the
// program's own origin, and the exit handling of the download manager.
#pragma once

#include <filesystem>
#include <memory>

#include "app/page_events.h"
#include "app/shell_config.h"

namespace tdm {

class CommandTable;

struct ShellOptions {
  // Test-only: lets WebKitWebDriver drive the window. Set only by the `--automation` argument,
  // which the desktop entry and the run script never pass.
  bool automation = false;
};

// Builds the application and runs its event loop on the calling (main) thread until the window
// closes, then ends the process. A shell that cannot be built ends it with status 101.
[[noreturn]] void run_shell(const WindowConfig& config, CommandTable& commands,
                            std::shared_ptr<PageEventSink> events, const ShellOptions& options);

// Another process holds `data_folder`. When the session bus reaches a running window of this
// program, it is asked to show itself and the process ends with status 0; otherwise one line on
// standard error says why, and the process ends with status 1.
[[noreturn]] void hand_over_to_running_window(const WindowConfig& config,
                                              const std::filesystem::path& data_folder);

}  // namespace tdm
