/*
 * Builds the manager in order of need: the folders come from the home path, the settings from the
 * data folder, and the limiter's first rate from those settings.
 */
#include "downloader/manager/startup.h"

#include <cstdlib>

#include "core/utf8.h"
#include "downloader/records/app_settings.h"
#include "downloader/records/history.h"
#include "downloader/transfer/speed_limiter.h"

namespace fs = std::filesystem;

namespace tdm {

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fs::path(".");
  return fs::path(home);
}

fs::path data_folder(const fs::path& home) {
  return home / ".tovrin-downloads";
}

std::shared_ptr<DownloadManager> start_manager(const fs::path& home) {
  auto manager = std::make_shared<DownloadManager>();
  manager->home_dir = home;
  manager->data_dir = data_folder(home);
  manager->default_dir = home / "Downloads";
  AppSettings settings = load_settings(manager->data_dir);
  manager->limiter = SpeedLimiter::create(settings.max_speed_kbps);
  *manager->settings.write() = settings;
  *manager->history.lock() = load_history(manager->data_dir, manager->default_dir);
  return manager;
}

}  // namespace tdm
