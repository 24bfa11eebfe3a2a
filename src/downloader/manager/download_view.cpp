#include "downloader/manager/download_view.h"

#include <exception>
#include <unordered_set>

#include "core/utf8.h"
#include "downloader/records/persisted_download.h"

namespace tdm {

DownloadInfo make_download_info(DownloadEntry& entry) {
  DownloadInfo info;
  std::vector<std::string> interfaces = current_interfaces(entry);
  info.id = entry.id;
  info.url = entry.url;
  info.filename = entry.filename;
  info.dest_path = path_text(entry.dest_path);

  // Every operation that holds several locks of one entry takes `total` first; the rest follow
  // in one fixed order and are all held until the view is complete.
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
  return info;
}

OrderedJson download_info_to_json_value(const DownloadInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["id"] = to_json_value(info.id);
  j["url"] = to_json_value(info.url);
  j["filename"] = to_json_value(info.filename);
  j["dest_path"] = to_json_value(info.dest_path);
  j["total"] = to_json_value(info.total);
  j["received"] = to_json_value(info.received);
  j["speed_bps"] = to_json_value(info.speed_bps);
  j["segments"] = to_json_value(info.segments);
  j["connections"] = to_json_value(info.connections);
  j["max_connections"] = to_json_value(info.max_connections);
  j["max_speed_kbps"] = to_json_value(info.max_speed_kbps);
  j["interface"] = to_json_value(info.interface);
  j["bound_iface"] = to_json_value(info.bound_iface);
  j["bound_ifaces"] = to_json_value(info.bound_ifaces);
  j["seg_progress"] = to_json_value(info.seg_progress);
  j["state"] = std::string(state_word(info.state));
  j["error"] = to_json_value(info.error);
  j["created_at"] = to_json_value(info.created_at);
  j["completed_at"] = to_json_value(info.completed_at);
  j["sha256"] = to_json_value(info.sha256);
  j["expected_sha256"] = to_json_value(info.expected_sha256);
  j["hash_valid"] = to_json_value(info.hash_valid);
  j["hashing"] = to_json_value(info.hashing);
  j["src_ips"] = to_json_value(info.src_ips);
  j["iface_speeds"] = to_json_value(info.iface_speeds);
  j["iface_avg_speeds"] = to_json_value(info.iface_avg_speeds);
  j["range_fallback"] = to_json_value(info.range_fallback);
  return j;
}

std::string download_info_to_json(const DownloadInfo& info) {
  return dump_compact(download_info_to_json_value(info));
}

void emit_update(DownloadEntry& entry) {
  if (!entry.app_handle) return;
  try {
    std::string payload = download_info_to_json(make_download_info(entry));
    entry.app_handle->emit(kDownloadUpdatedEvent, payload);
  } catch (const std::exception&) {
    // An update that cannot be written or delivered is simply not seen; the next one follows.
  }
}

}  // namespace tdm
