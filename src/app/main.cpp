// The program's entry: the download manager is built on the main thread before any window
// exists, then the window's event loop takes the main thread until the program ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/page_assets.h"
#include "app/page_events.h"
#include "app/shell_config.h"
#include "app/shell_window.h"
#include "downloader/manager/command_table.h"
#include "downloader/manager/startup.h"

namespace {

// The program takes no options of its own. `--automation` is for the desktop tests only.
tdm::ShellOptions read_options(int argc, char** argv) {
  tdm::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return options;
}

[[noreturn]] void run(const tdm::ShellOptions& options) {
  std::shared_ptr<tdm::DownloadManager> manager = tdm::start_manager(tdm::home_folder());
  auto events = std::make_shared<tdm::PageEventSink>();
  // Lives until the process ends, as the manager does.
  auto* commands = new tdm::CommandTable(manager, events);

  tdm::WindowConfig config;
  if (tdm::Status assets = tdm::register_page_assets(); !assets) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 assets.error().c_str());
    std::exit(101);
  }
  tdm::run_shell(config, *commands, std::move(events), options);
}

}  // namespace

int main(int argc, char** argv) {
  run(read_options(argc, argv));
}
