// What the page synchronises itself with: every download's view, the proxy, the settings and the
// default folder, read in one go.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "downloader/manager/download_view.h"
#include "downloader/model/record_types.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/proxy_config.h"

namespace tdm {

struct StateSnapshot {
  std::vector<DownloadInfo> downloads;  // newest first
  std::optional<ProxyConfig> proxy;
  AppSettings settings;
  std::string default_dir;
};

// Holds `downloads` while it reads every view, then the proxy and the settings, so a download
// being added is either wholly in the snapshot or not at all.
StateSnapshot get_state(DownloadManager& manager);

// The four keys in their order, as compact JSON text.
std::string state_snapshot_to_json(const StateSnapshot& snapshot);

}  // namespace tdm
