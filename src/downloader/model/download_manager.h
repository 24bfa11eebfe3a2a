// The application's state: one instance, shared by every command and task until the process ends.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "downloader/model/destination_claims.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/proxy_config.h"
#include "downloader/model/record_types.h"

namespace tdm {

class SpeedLimiter;

struct DownloadManager {
  std::filesystem::path home_dir;     // HOME at start-up ("." when unset)
  std::filesystem::path default_dir;  // home + "Downloads"
  std::filesystem::path data_dir;     // home + ".tovrin-downloads"
  std::shared_ptr<SpeedLimiter> limiter;
  // Lock order: `downloads` before any lock of an entry, `reserved_paths`, `history` or the
  // notice; nothing that holds one of those takes `downloads`. `reserved_paths` comes before an
  // entry's locks (its `listed` gate first): a clean-up of a download's files runs under it.
  Guarded<std::map<std::string, std::shared_ptr<DownloadEntry>>> downloads;
  SharedGuarded<std::optional<ProxyConfig>> proxy;
  SharedGuarded<AppSettings> settings;
  Guarded<std::vector<HistoryEntry>> history;
  // The destinations of the listed downloads, each in its one compared form. Held only for
  // lookups and changes of claims (and a clean-up of one download's files): a search for a free
  // name takes it per candidate, never for the whole search.
  Guarded<DestinationClaims> reserved_paths;
  Guarded<std::vector<std::string>> auto_resume_notice;
};

}  // namespace tdm
