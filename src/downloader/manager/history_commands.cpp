/*
 * Serves the history panel from the manager's list of lines, which is read and changed under its
 * lock. Both listings share one ordering, made at each call, so the stored order is left alone.
 * Removal changes the list and its file in one locked step, while downloading again copies a line
 * out, frees the lock and hands a rebuilt request to add_download.
 */
#include "downloader/manager/history_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/json_text.h"
#include "core/utf8.h"
#include "downloader/manager/add_download.h"
#include "downloader/records/history.h"
#include "downloader/records/history_entry.h"

namespace fs = std::filesystem;

namespace tdm {

namespace {

constexpr const char* kNotInHistory = "la entrada no está en el historial";

// The lines newest first, equal times in their stored order; sorting moves pointers only.
std::vector<const HistoryEntry*> newest_first(const std::vector<HistoryEntry>& lines) {
  // The pointers lead into `lines`, so callers keep the history locked while they use them. Times
  // 5, 9, 5 come out as 9, the first 5, the second 5.
  std::vector<const HistoryEntry*> order;
  order.reserve(lines.size());
  for (const HistoryEntry& line : lines) order.push_back(&line);
  std::stable_sort(order.begin(), order.end(), [](const HistoryEntry* a, const HistoryEntry* b) {
    return a->created_at > b->created_at;
  });
  return order;
}

}  // namespace

std::vector<HistoryEntry> get_history(DownloadManager& manager) {
  auto history = manager.history.lock();
  std::vector<HistoryEntry> lines;
  lines.reserve(history->size());
  for (const HistoryEntry* line : newest_first(*history)) lines.push_back(*line);
  return lines;
}

std::string get_history_json(DownloadManager& manager) {
  // Written under the lock straight from the stored lines: copying them first cost more than
  // writing them.
  auto history = manager.history.lock();
  std::string text;
  // Room for the lines plus the two brackets; it is an estimate, and a longer text simply grows.
  text.reserve(history->size() * kHistoryLineRoom + 2);
  text += '[';
  bool first = true;
  for (const HistoryEntry* line : newest_first(*history)) {
    if (!first) text += ',';
    first = false;
    append_json(text, *line);
  }
  text += ']';
  return text;
}

Status remove_history(DownloadManager& manager, std::string_view id) {
  auto history = manager.history.lock();
  // remove_if moves the lines that stay to the front in their order. When nothing matched, the
  // error returns before the file is rewritten.
  auto kept = std::remove_if(history->begin(), history->end(),
                             [&](const HistoryEntry& line) { return line.id == id; });
  if (kept == history->end()) return make_error(kNotInHistory);
  history->erase(kept, history->end());
  // Rewritten under the lock, so two history writes never interleave.
  write_history_file(manager.data_dir, *history);
  return ok_status();
}

NewDownloadMeta meta_from_history(const HistoryEntry& line) {
  NewDownloadMeta meta;
  meta.url = line.url;
  meta.filename = line.filename;
  // The folder is taken from the stored path: "/d/a/f.zip" gives "/d/a". A bare "f.zip" has no
  // parent, so dest_dir stays unset.
  fs::path parent = fs::path(line.dest_path).parent_path();
  if (!parent.empty()) meta.dest_dir = parent.native();
  meta.segments = line.segments;
  meta.connections = line.max_connections;
  meta.max_speed_kbps = line.max_speed_kbps;
  meta.interface = line.interface;
  meta.interfaces = line.interfaces;
  meta.expected_sha256 = line.expected_sha256;
  return meta;
}

Result<std::string> redownload(const std::shared_ptr<DownloadManager>& manager,
                               const std::shared_ptr<EventSink>& app_handle, std::string_view id) {
  // Holds a copy, since a pointer into the list could dangle once the lock is released.
  std::optional<HistoryEntry> line;
  {
    auto history = manager->history.lock();
    auto it = std::find_if(history->begin(), history->end(),
                           [&](const HistoryEntry& h) { return h.id == id; });
    if (it != history->end()) line = clone_history_entry(*it);
  }
  if (!line) return make_error(kNotInHistory);
  // The history lock is free again: adding the download records its own line.
  return add_download(manager, meta_from_history(*line), app_handle);
}

}  // namespace tdm
