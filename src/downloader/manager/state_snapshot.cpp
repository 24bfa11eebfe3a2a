#include "downloader/manager/state_snapshot.h"

#include <algorithm>

#include "core/utf8.h"
#include "downloader/manager/settings_commands.h"
#include "downloader/records/app_settings.h"

namespace tdm {

StateSnapshot get_state(DownloadManager& manager) {
  StateSnapshot snapshot;
  auto downloads = manager.downloads.lock();
  snapshot.downloads.reserve(downloads->size());
  for (const auto& [id, entry] : *downloads) {
    snapshot.downloads.push_back(make_download_info(*entry));
  }
  std::stable_sort(
      snapshot.downloads.begin(), snapshot.downloads.end(),
      [](const DownloadInfo& a, const DownloadInfo& b) { return a.created_at > b.created_at; });
  snapshot.proxy = manager.proxy.get();
  snapshot.settings = manager.settings.get();
  snapshot.default_dir = path_text(manager.default_dir);
  return snapshot;
}

std::string state_snapshot_to_json(const StateSnapshot& snapshot) {
  // The views are written one by one into the text: a thousand downloads stay cheap.
  std::string text = "{\"downloads\":[";
  bool first = true;
  for (const DownloadInfo& info : snapshot.downloads) {
    if (!first) text += ',';
    first = false;
    text += download_info_to_json(info);
  }
  text += "],\"proxy\":";
  text += snapshot.proxy ? dump_compact(proxy_to_json_value(*snapshot.proxy)) : "null";
  text += ",\"settings\":";
  text += dump_compact(to_json_value(snapshot.settings));
  text += ",\"default_dir\":";
  text += dump_compact(OrderedJson(snapshot.default_dir));
  text += '}';
  return text;
}

}  // namespace tdm
