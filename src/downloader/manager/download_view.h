// What the page sees of one download: the flat view, its compact JSON and the
// "download-updated" event that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "downloader/model/download_entry.h"
#include "downloader/model/download_state.h"
#include "downloader/model/record_types.h"

namespace tdm {

struct DownloadInfo {
  std::string id;
  std::string url;
  std::string filename;
  std::string dest_path;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t segments = 0;
  std::uint64_t connections = 0;
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::optional<std::string> bound_iface;
  std::vector<std::string> bound_ifaces;
  std::vector<std::uint64_t> seg_progress;
  DownloadState state = DownloadState::queued;
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_sha256;
  std::optional<bool> hash_valid;
  bool hashing = false;
  std::vector<std::string> src_ips;
  std::vector<IfaceSpeed> iface_speeds;
  std::vector<IfaceSpeed> iface_avg_speeds;
  bool range_fallback = false;
  // Where this view stands among all views built in this process: a later view of the same
  // download has a higher number, so a page that receives views out of order keeps the newest.
  std::uint64_t revision = 0;
};

inline constexpr const char* kDownloadUpdatedEvent = "download-updated";

// A consistent copy of the entry: every locked field is read while all of them are held, and the
// view takes the next revision while it still holds them.
DownloadInfo make_download_info(DownloadEntry& entry);

// Appends the 28 members in their fixed order as compact JSON, as dump_compact would write them.
void append_download_info_json(std::string& out, const DownloadInfo& info);

// The same as a text of its own.
std::string download_info_to_json(const DownloadInfo& info);

// Sends "download-updated" with the entry's current view through its application handle.
// Failures are ignored.
void emit_update(DownloadEntry& entry);

}  // namespace tdm
