/*
 * Turns a live download entry into a snapshot, the snapshot into JSON, and the JSON into an update
 * event for the page. `emit_update` runs the three steps in turn, while other callers can take a
 * snapshot or its text alone. The entry's locks are held as the snapshot is filled, and each
 * snapshot takes a number from one process-wide counter, so a reader can tell the newer of two
 * views.
 */
#include "downloader/manager/download_view.h"

#include <atomic>
#include <exception>
#include <unordered_set>

#include "core/json_text.h"
#include "core/utf8.h"
#include "downloader/records/persisted_download.h"

namespace tdm {
namespace {

// One sequence for every view the process builds, updates and `get_state` alike.
std::atomic<std::uint64_t> g_view_revisions{0};

}  // namespace

DownloadInfo make_download_info(DownloadEntry& entry) {
  DownloadInfo info;
  std::vector<std::string> interfaces = current_interfaces(entry);
  info.id = entry.id;
  info.url = entry.url;
  info.filename = entry.filename;
  // `compare_files_of` finds a download by comparing the page's path with this same text, so both
  // sides have to go through `path_text`.
  info.dest_path = path_text(entry.dest_path);

  // The entry's locks in their order (see DownloadEntry), all held until the view is complete.
  TransferProgress& progress = *entry.progress;
  auto total = progress.total.lock();
  info.total = *total;
  info.received = progress.received.load();
  info.speed_bps = entry.speed_bps.load();
  info.segments = entry.segments;
  info.connections = entry.connections;
  info.max_connections = entry.max_connections;
  info.max_speed_kbps = entry.max_speed_kbps;
  info.interface = entry.interface;
  // `bound_iface` and `bound_ifaces` come from the one reading above and so agree; with no
  // interfaces, `bound_iface` keeps its default.
  if (!interfaces.empty()) info.bound_iface = interfaces.front();
  auto seg_progress = progress.seg_progress.lock();
  info.seg_progress = *seg_progress;
  auto state = entry.state.lock();
  info.state = *state;
  auto error = entry.error.lock();
  info.error = *error;
  info.created_at = entry.created_at;
  auto completed_at = entry.completed_at.lock();
  info.completed_at = *completed_at;
  auto sha256 = entry.sha256.lock();
  info.sha256 = *sha256;
  info.expected_sha256 = entry.expected_sha256;
  auto hash_valid = entry.hash_valid.lock();
  info.hash_valid = *hash_valid;
  info.hashing = entry.hashing.load();
  auto src_ips = progress.src_ips.lock();
  info.src_ips = *src_ips;
  {
    // Current interfaces come first, once each and with 0 when no speed is recorded; other
    // recorded ones follow. Names {eth0, eth0, wlan0} with speeds {wlan0: 5, tun0: 7} give eth0 0,
    // wlan0 5, tun0 7. The block ends this lock before the averages are locked.
    auto speeds = entry.iface_speeds.lock();
    std::vector<std::string> names = current_interfaces(entry);
    std::unordered_set<std::string> taken;
    for (const std::string& name : names) {
      if (!taken.insert(name).second) continue;
      auto it = speeds->find(name);
      info.iface_speeds.push_back({name, it == speeds->end() ? 0 : it->second});
    }
    for (const auto& [name, speed] : *speeds) {
      if (taken.count(name) == 0) info.iface_speeds.push_back({name, speed});
    }
  }
  auto averages = entry.iface_avg_speeds.lock();
  info.iface_avg_speeds = *averages;
  info.range_fallback = progress.range_fallback.load();
  info.bound_ifaces = std::move(interfaces);
  // Taken while the entry's locks are still held: two views of one download get their numbers in
  // the order their contents were read, whichever of them reaches the page first.
  info.revision = g_view_revisions.fetch_add(1, std::memory_order_relaxed) + 1;
  return info;
}

// A field added to `DownloadInfo` reaches the page only if it is filled in `make_download_info`
// and also written here.
void append_download_info_json(std::string& out, const DownloadInfo& info) {
  JsonObjectText(out)
      .member("id", info.id)
      .member("url", info.url)
      .member("filename", info.filename)
      .member("dest_path", info.dest_path)
      .member("total", info.total)
      .member("received", info.received)
      .member("speed_bps", info.speed_bps)
      .member("segments", info.segments)
      .member("connections", info.connections)
      .member("max_connections", info.max_connections)
      .member("max_speed_kbps", info.max_speed_kbps)
      .member("interface", info.interface)
      .member("bound_iface", info.bound_iface)
      .member("bound_ifaces", info.bound_ifaces)
      .member("seg_progress", info.seg_progress)
      .string_member("state", state_word(info.state))
      .member("error", info.error)
      .member("created_at", info.created_at)
      .member("completed_at", info.completed_at)
      .member("sha256", info.sha256)
      .member("expected_sha256", info.expected_sha256)
      .member("hash_valid", info.hash_valid)
      .member("hashing", info.hashing)
      .member("src_ips", info.src_ips)
      .member("iface_speeds", info.iface_speeds)
      .member("iface_avg_speeds", info.iface_avg_speeds)
      .member("range_fallback", info.range_fallback)
      .member("revision", info.revision)
      .close();
}

std::string download_info_to_json(const DownloadInfo& info) {
  std::string text;
  text.reserve(128);
  append_download_info_json(text, info);
  return text;
}

void emit_update(DownloadEntry& entry) {
  if (!entry.app_handle) return;
  // Held until the event is emitted, so the flag cannot change between the check and the delivery.
  // It is locked before the locks `make_download_info` takes; code needing both must keep that
  // order.
  auto listed = entry.listed.lock();
  if (!*listed) return;
  try {
    std::string payload = download_info_to_json(make_download_info(entry));
    entry.app_handle->emit(kDownloadUpdatedEvent, payload);
  } catch (const std::exception&) {
    // An update that cannot be written or delivered is simply not seen; the next one follows.
  }
}

}  // namespace tdm
