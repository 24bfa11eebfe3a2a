/*
 * Keeps the download history as a list in memory and as one compact JSON file, rewritten whole at
 * each change. Loading prefers that file and otherwise rebuilds the list from the records of the
 * downloads. Recording copies an entry's values under the entry's locks, releases them, and only
 * then takes the history lock to update the list and write it.
 */
#include "downloader/records/history.h"

#include "core/file_util.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_loader.h"
#include "downloader/records/record_file_read.h"
#include "downloader/records/sidecar_scan.h"

namespace fs = std::filesystem;

namespace tdm {

std::string history_to_json(const std::vector<HistoryEntry>& list) {
  std::string text;
  // The 2 is for the array's brackets: three lines reserve 3 * 640 + 2 = 1922 bytes. A longer text
  // still fits, at the cost of a reallocation.
  text.reserve(list.size() * kHistoryLineRoom + 2);
  append_json(text, list);
  return text;
}

Result<HistoryEntry> history_from_json(const Json& value) {
  HistoryEntry entry;
  Status read = read_json_value(value, entry);
  if (!read) return make_error(read.error());
  return entry;
}

Result<std::vector<HistoryEntry>> history_list_from_json(std::string_view text) {
  return read_json_text<std::vector<HistoryEntry>>(text);
}

HistoryEntry clone_history_entry(const HistoryEntry& entry) {
  return entry;
}

// `error` stays unset, since a record has no such field; a rebuilt history therefore shows failed
// downloads without their message.
HistoryEntry history_entry_from_record(const PersistedDownload& r) {
  HistoryEntry h;
  h.id = r.id;
  h.url = r.url;
  h.filename = r.filename;
  h.dest_path = r.dest_path;
  h.segments = r.segments;
  h.max_connections = r.max_connections;
  h.max_speed_kbps = r.max_speed_kbps;
  h.interface = r.interface;
  h.interfaces = r.interfaces;
  h.total = r.total;
  h.created_at = r.created_at;
  h.completed_at = r.completed_at;
  h.sha256 = r.sha256;
  h.expected_sha256 = r.expected_sha256;
  h.hash_valid = r.hash_valid;
  h.state = r.state;
  h.src_ips = r.src_ips;
  h.range_fallback = r.range_fallback;
  return h;
}

void write_history_file(const fs::path& data_dir, const std::vector<HistoryEntry>& list) {
  write_atomic(data_dir / "history.json", history_to_json(list));
}

std::vector<HistoryEntry> load_history(const fs::path& data_dir, const fs::path& default_dir) {
  // The size limit is passed explicitly because the history grows with the number of downloads.
  // Text that is unreadable or does not parse falls through to the rebuild.
  if (auto text = read_record_file(data_dir / "history.json", kMaxHistoryFileBytes)) {
    if (auto list = history_list_from_json(*text)) return std::move(list).value();
  }
  std::vector<HistoryEntry> list;
  for (const PersistedDownload& record : load_persisted(data_dir)) {
    list.push_back(history_entry_from_record(record));
  }
  for (const PersistedDownload& record : scan_sidecars(default_dir)) {
    list.push_back(history_entry_from_record(record));
  }
  // Stored at once, so that the next start can read the list without scanning the folders again.
  write_history_file(data_dir, list);
  return list;
}

// The caller must hold neither the history lock nor the entry locks taken here.
void record_history(DownloadManager& manager, DownloadEntry& entry) {
  std::string state(state_word(entry.state.get()));
  // Takes and releases the lock of `bound_ifaces` before the six locks below are held.
  std::vector<std::string> interfaces = current_interfaces(entry);

  HistoryEntry line;
  line.id = entry.id;
  line.url = entry.url;
  line.filename = entry.filename;
  line.dest_path = path_text(entry.dest_path);
  line.segments = entry.segments;
  line.max_connections = entry.max_connections;
  line.max_speed_kbps = entry.max_speed_kbps;
  line.interface = entry.interface;
  line.expected_sha256 = entry.expected_sha256;
  line.interfaces = std::move(interfaces);
  line.created_at = entry.created_at;
  line.state = std::move(state);
  {
    // In the entry's lock order (see DownloadEntry).
    auto total = entry.progress->total.lock();
    auto error = entry.error.lock();
    auto completed_at = entry.completed_at.lock();
    auto sha256 = entry.sha256.lock();
    auto hash_valid = entry.hash_valid.lock();
    auto src_ips = entry.progress->src_ips.lock();
    // Copied while all six locks are held, so the values belong to one moment: a hash cannot be
    // paired with the verdict on another.
    line.total = *total;
    line.completed_at = *completed_at;
    line.sha256 = *sha256;
    line.hash_valid = *hash_valid;
    line.error = *error;
    line.src_ips = *src_ips;
  }
  line.range_fallback = entry.progress->range_fallback.load();

  // The entry's locks are already released, so the file write below does not hold up a transfer
  // that updates its counters.
  auto history = manager.history.lock();
  // One line per id: with a, b, c in the list, recording b again replaces the second line and
  // keeps its place, while a new d goes to the end.
  auto it = std::find_if(history->begin(), history->end(),
                         [&](const HistoryEntry& h) { return h.id == line.id; });
  if (it != history->end()) {
    *it = std::move(line);
  } else {
    history->push_back(std::move(line));
  }
  // Written under the lock, so two history writes never interleave.
  write_history_file(manager.data_dir, *history);
}

}  // namespace tdm
