// One live download: fixed request data, fields that change (each behind its own lock),
// and atomics read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/guarded.h"
#include "core/runtime.h"
#include "downloader/model/download_state.h"
#include "downloader/model/event_sink.h"
#include "downloader/model/record_types.h"
#include "downloader/model/transfer_progress.h"

namespace tdm {

class HttpClient;
class SpeedLimiter;

struct DownloadEntry {
  // Fixed at creation.
  std::optional<std::uint64_t> max_connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::shared_ptr<EventSink> app_handle;
  std::string id;
  std::string url;
  std::string filename;
  std::filesystem::path dest_path;
  // `dest_path` with its folder resolved as it was when the download claimed it: where its files
  // are. Its record names this path, so that a later start finds those files even after a link on
  // `dest_path` was re-pointed. Empty: `dest_path` itself.
  std::filesystem::path real_dest_path;
  std::vector<std::string> interfaces;  // requested, after effective_interfaces
  std::filesystem::path record_path;
  std::optional<std::string> interface;
  std::optional<std::string> expected_sha256;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<SpeedLimiter> limiter;
  std::uint64_t segments = 1;
  std::uint64_t connections = 1;
  std::uint64_t created_at = 0;

  // True while the download is listed. Its updates and record writes happen under this lock and
  // only while it holds true; removing the download clears it under the same lock, so once a
  // removal has begun nothing about the download is sent or written again. Taken before any
  // of the locks below.
  Guarded<bool> listed{true};

  // Changing, each behind its own lock. Code that holds several of one download's locks at once
  // takes them in this order (never the other way round), so no two such snapshots can deadlock:
  //   progress->total, progress->seg_progress, state, error, completed_at, sha256, hash_valid,
  //   progress->src_ips, iface_speeds, iface_totals, active_secs, bound_ifaces,
  //   iface_avg_speeds, progress->etag, progress->last_modified, progress->ftp_size,
  //   progress->ftp_mdtm.
  // The manager's `downloads` lock, when held too, is taken before any of them. `task` is taken
  // after `listed` and before the manager's `reserved_paths` and all of the above: a clean-up of
  // the download's files holds it throughout, so that no run starts meanwhile.
  Guarded<std::optional<std::vector<std::string>>> bound_ifaces;
  Guarded<std::optional<std::uint64_t>> completed_at;
  Guarded<std::optional<std::string>> sha256;
  Guarded<std::optional<bool>> hash_valid;
  Guarded<DownloadState> state{DownloadState::queued};
  Guarded<std::optional<std::string>> error;
  Guarded<std::map<std::string, std::uint64_t>> iface_speeds;
  Guarded<std::map<std::string, std::uint64_t>> iface_totals;
  Guarded<double> active_secs{0.0};
  Guarded<std::vector<IfaceSpeed>> iface_avg_speeds;
  Guarded<CancelToken> cancel;
  Guarded<StopRequest> stop{StopRequest::none};
  Guarded<std::optional<TaskHandle>> task;

  // Atomic.
  std::atomic<std::uint64_t> speed_bps{0};
  // Whether anything of the download was written in its folder (in this process, or before a
  // restart). From then on the program never makes that folder again: a missing one was moved,
  // deleted or is on a disk that is out, and making it would have the download start over
  // beside, or under, where its files are.
  std::atomic<bool> folder_written{false};
  std::atomic<bool> hashing{false};
};

// The interfaces of the next run: the bound list when one is set (even empty), else the requested
// interfaces.
inline std::vector<std::string> current_interfaces(DownloadEntry& entry) {
  auto bound = entry.bound_ifaces.lock();
  if (*bound) return **bound;
  return entry.interfaces;
}

}  // namespace tdm
