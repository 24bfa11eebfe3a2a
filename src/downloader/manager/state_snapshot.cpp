#include "downloader/manager/state_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/utf8.h"
#include "downloader/manager/download_view.h"
#include "downloader/manager/settings_commands.h"
#include "downloader/records/app_settings.h"

namespace tdm {
namespace {

// Room for one written view (about 580 bytes with a 36-byte id and a short path) and for the
// keys around the list, so that the text is sized once.
constexpr std::size_t kViewRoom = 640;
constexpr std::size_t kOtherKeysRoom = 512;

}  // namespace

std::string get_state(DownloadManager& manager) {
  auto downloads = manager.downloads.lock();
  // `created_at` never changes, so the entries are put in order first and each view is written
  // in its place. The times are copied beside the entries, so sorting reads no entry.
  std::vector<std::pair<std::uint64_t, DownloadEntry*>> entries;
  entries.reserve(downloads->size());
  for (const auto& [id, entry] : *downloads) entries.emplace_back(entry->created_at, entry.get());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::string text;
  text.reserve(kOtherKeysRoom + entries.size() * kViewRoom);
  text += "{\"downloads\":[";
  bool first = true;
  for (const auto& [created_at, entry] : entries) {
    if (!first) text += ',';
    first = false;
    append_download_info_json(text, make_download_info(*entry));
  }
  text += "],\"proxy\":";
  std::optional<ProxyConfig> proxy = manager.proxy.get();
  text += proxy ? dump_compact(proxy_to_json_value(*proxy)) : "null";
  text += ",\"settings\":";
  append_json(text, manager.settings.get());
  text += ",\"default_dir\":";
  append_json_string(text, path_text(manager.default_dir));
  text += '}';
  return text;
}

}  // namespace tdm
