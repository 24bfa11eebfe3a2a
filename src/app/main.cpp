// The program's entry: the download manager is built on the main thread before any window
// exists, then the window's event loop takes the main thread until the program ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/data_folder_lock.h"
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
  const std::filesystem::path home = tdm::home_folder();
  const std::filesystem::path data = tdm::data_folder(home);
  // Two processes writing one data folder would overwrite each other's records. Taken before
  // anything reads or writes the folder, and held until the process ends.
  tdm::DataFolderLock lock = tdm::DataFolderLock::acquire(data);
  if (lock.outcome() == tdm::DataFolderLock::Outcome::held_elsewhere) {
    tdm::hand_over_to_running_window(tdm::WindowConfig(), data);
  }
  if (lock.outcome() == tdm::DataFolderLock::Outcome::failed) {
    // Nothing else can write there either; the program runs as it did without the lock.
    std::fprintf(stderr, "could not lock the data folder %s: %s\n", data.c_str(),
                 lock.error().c_str());
  }
  std::shared_ptr<tdm::DownloadManager> manager = tdm::start_manager(home);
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

// The page's web process paints on the CPU; GL only composes its layers. On a machine that renders
// GL in software, the GPU painting threads now and then crashed inside the driver, taking the
// page with them. Set before any thread exists, for the web process to inherit; a value the
// user set stays.
void paint_page_on_cpu() {
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace

int main(int argc, char** argv) {
  paint_page_on_cpu();
  run(read_options(argc, argv));
}
