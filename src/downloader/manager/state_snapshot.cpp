#include "downloader/manager/state_snapshot.h"

#include <algorithm>

#include "core/utf8.h"
#include "downloader/manager/settings_commands.h"
#include "downloader/records/app_settings.h"

namespace tdm {

StateSnapshot get_state(DownloadManager& manager) {
  StateSnapshot snapshot;
  auto downloads = manager.downloads.lock();
  // `created_at` never changes, so the entries are put in order first and each view is built in
  // its place, instead of moving whole views around.
  std::vector<DownloadEntry*> entries;
  entries.reserve(downloads->size());
  for (const auto& [id, entry] : *downloads) entries.push_back(entry.get());
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const DownloadEntry* a, const DownloadEntry* b) { return a->created_at > b->created_at; });
  snapshot.downloads.reserve(entries.size());
  for (DownloadEntry* entry : entries) snapshot.downloads.push_back(make_download_info(*entry));
  snapshot.proxy = manager.proxy.get();
  snapshot.settings = manager.settings.get();
  snapshot.default_dir = path_text(manager.default_dir);
  return snapshot;
}

std::string state_snapshot_to_json(const StateSnapshot& snapshot) {
  // The views are written one by one into the text: a thousand downloads stay cheap.
  std::string text;
  text.reserve(256 + snapshot.downloads.size() * 640);
  text += "{\"downloads\":[";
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
