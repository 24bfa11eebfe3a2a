// Stand-in for the download manager while the real one is not in the tree: the window's tests
// only need a page that starts, a snapshot and a few events.
#include <fstream>
#include <thread>

#include "downloader/manager/command_table.h"
#include "downloader/manager/startup.h"

namespace tdm {

std::filesystem::path home_folder() {
  // getenv gives null when HOME is unset, and a path must not be built from null, so the current
  // folder takes its place.
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path(".");
}

std::shared_ptr<DownloadManager> start_manager(const std::filesystem::path& home) {
  auto manager = std::make_shared<DownloadManager>();
  manager->default_dir = home / "Downloads";
  manager->data_dir = home / ".tovrin-downloads";
  // The folder has to come first, because opening an ofstream creates no folders.
  std::filesystem::create_directories(manager->data_dir);
  // Only a missing history is created, so one left by an earlier start is kept. The temporary
  // stream closes at the end of its statement, so the file is complete before the manager is
  // returned.
  if (!std::filesystem::exists(manager->data_dir / "history.json")) {
    std::ofstream(manager->data_dir / "history.json") << "[]";
  }
  return manager;
}

std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

CommandTable::CommandTable(std::shared_ptr<DownloadManager> manager,
                           std::shared_ptr<EventSink> app_handle)
    : manager_(std::move(manager)), app_handle_(std::move(app_handle)) {}

// Returns false for a name it does not know and then never calls reply. For a known name it
// returns true, and the result reaches reply on another thread, possibly before this call has
// returned. args_json is not read.
bool CommandTable::route_command(const std::string& name, const std::string& args_json,
                                 CommandReply reply) {
  std::string result;
  if (name == "get_state") {
    result = R"({"downloads":[],"proxy":null,"settings":{"max_connections":4,"max_speed_kbps":0,)"
             R"("interface":null,"resume_on_start":false,"max_auto_resume":3},"default_dir":")" +
             manager_->default_dir.string() + "\"}";
  } else if (name == "list_interfaces" || name == "take_auto_resume_notice" ||
             name == "get_history") {
    result = "[]";
  } else if (name == "start_download") {
    result = "\"stub-1\"";
    // The detached thread may outlive this table, so it holds its own share of the sink and does
    // not capture this.
    auto sink = app_handle_;
    std::thread([sink] {
      for (int i = 0; i < 3; ++i)
        sink->emit("download-updated", "{\"id\":\"stub-1\",\"n\":" + std::to_string(i) + "}");
    }).detach();
  } else if (name == "pause_download" || name == "resume_download" || name == "set_proxy" ||
             name == "set_settings") {
    result = "null";
  } else {
    return false;
  }
  // Both are captured by copy, since the parameter and the local are gone once this function
  // returns.
  std::thread([reply, result] { reply(result); }).detach();
  return true;
}

void CommandTable::on_setup() {}
void CommandTable::on_exit_event() {}

}  // namespace tdm
