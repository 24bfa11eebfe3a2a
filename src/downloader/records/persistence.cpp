#include "downloader/records/persistence.h"

#include <unistd.h>

#include <filesystem>

#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/records/atomic_file.h"

namespace tdm {
namespace {

// Fills everything but state, completed_at and sha256. The caller already holds `total`, the
// first of the entry's locks (see DownloadEntry for their order).
PersistedDownload common_fields(DownloadEntry& entry, const std::vector<std::string>& interfaces,
                                std::optional<std::uint64_t> total) {
  PersistedDownload r;
  r.id = entry.id;
  r.url = entry.url;
  r.filename = entry.filename;
  r.dest_path = path_text(entry.real_dest_path.empty() ? entry.dest_path : entry.real_dest_path);
  r.segments = entry.segments;
  r.max_connections = entry.max_connections;
  r.max_speed_kbps = entry.max_speed_kbps;
  r.interface = entry.interface;
  r.bound_iface = interfaces.empty() ? std::nullopt : std::optional<std::string>(interfaces[0]);
  r.interfaces = interfaces;
  r.total = total;
  r.created_at = entry.created_at;
  r.expected_sha256 = entry.expected_sha256;
  r.range_fallback = entry.progress->range_fallback.load();
  return r;
}

// The tail's locks, in the entry's lock order; the caller holds `total` and `seg_progress`.
void fill_progress_tail(DownloadEntry& entry, const std::vector<std::uint64_t>& seg_progress,
                        PersistedDownload& r) {
  TransferProgress& p = *entry.progress;
  auto hash_valid = entry.hash_valid.lock();
  auto src_ips = p.src_ips.lock();
  auto avg = entry.iface_avg_speeds.lock();
  auto etag = p.etag.lock();
  auto last_modified = p.last_modified.lock();
  auto ftp_size = p.ftp_size.lock();
  auto ftp_mdtm = p.ftp_mdtm.lock();
  r.hash_valid = *hash_valid;
  r.src_ips = *src_ips;
  r.seg_progress = seg_progress;
  r.iface_avg_speeds = *avg;
  r.etag = *etag;
  r.last_modified = *last_modified;
  r.ftp_size = *ftp_size;
  r.ftp_mdtm = *ftp_mdtm;
}

}  // namespace

PersistedDownload paused_snapshot(DownloadEntry& entry) {
  std::vector<std::string> interfaces = current_interfaces(entry);
  auto total = entry.progress->total.lock();
  auto seg_progress = entry.progress->seg_progress.lock();
  PersistedDownload r = common_fields(entry, interfaces, *total);
  r.state = "paused";
  fill_progress_tail(entry, *seg_progress, r);
  return r;
}

PersistedDownload outcome_snapshot(DownloadEntry& entry) {
  std::vector<std::string> interfaces = current_interfaces(entry);
  auto total = entry.progress->total.lock();
  auto seg_progress = entry.progress->seg_progress.lock();
  PersistedDownload r = common_fields(entry, interfaces, *total);
  {
    auto state = entry.state.lock();
    auto completed_at = entry.completed_at.lock();
    auto sha256 = entry.sha256.lock();
    r.state = std::string(state_word(*state));
    r.completed_at = *completed_at;
    r.sha256 = *sha256;
    fill_progress_tail(entry, *seg_progress, r);
  }
  return r;
}

namespace {

// What the files of a download become in its present state.
enum class PersistAction { write_paused, keep_sidecar_only, remove_both };

PersistAction persist_action(DownloadEntry& entry) {
  if (entry.state.get() == DownloadState::cancelled) return PersistAction::remove_both;
  return has_finished_file(entry) ? PersistAction::keep_sidecar_only : PersistAction::write_paused;
}

bool write_unfinished(DownloadEntry& entry, const std::filesystem::path& files_at, Flush flush) {
  PersistedDownload snapshot = paused_snapshot(entry);
  const bool recorded =
      write_atomic(entry.record_path, persisted_download_to_json(snapshot), flush);
  if (save_json(sidecar_path(files_at), snapshot, flush)) entry.folder_written.store(true);
  return recorded;
}

// A finished download's sidecar replaces its record file. The record goes only once the sidecar
// that replaces it is on disk with its folder's entry: without either, the download would be gone
// after a restart, and a crash between the two leaves both, which the start-up settles. When the
// sidecar cannot be written, the record file says what the sidecar would have. No record file
// means the sidecar was written already.
// `rewrite`: the sidecar is written even when no record file is left (its outcome changed).
Status keep_sidecar_only(DownloadEntry& entry, const std::filesystem::path& files_at,
                         bool rewrite) {
  const bool recorded = something_at(entry.record_path);
  if (!recorded && !rewrite) return ok_status();
  const PersistedDownload outcome = outcome_snapshot(entry);
  Status saved = save_json_status(sidecar_path(files_at), outcome, Flush::file_and_folder);
  if (saved) {
    entry.folder_written.store(true);
    if (recorded) remove_file(entry.record_path);
    return saved;
  }
  if (recorded) {
    write_atomic(entry.record_path, persisted_download_to_json(outcome), Flush::file_and_folder);
  }
  return saved;
}

}  // namespace

bool has_finished_file(const DownloadEntry& entry) {
  switch (entry.state.get()) {
    case DownloadState::completed:
      return true;
    case DownloadState::failed:
      // A digest means the file was complete but did not match: its sidecar tells that story.
      return entry.sha256.get().has_value();
    default:
      return false;
  }
}

Status persist_download(DownloadEntry& entry, const std::filesystem::path& files_at) {
  auto listed = entry.listed.lock();
  if (!*listed) return ok_status();
  switch (persist_action(entry)) {
    case PersistAction::remove_both:
      delete_persisted(entry, files_at);
      break;
    case PersistAction::keep_sidecar_only:
      return keep_sidecar_only(entry, files_at, false);
    case PersistAction::write_paused:
      write_unfinished(entry, files_at, Flush::file);
      break;
  }
  return ok_status();
}

void persist_record(DownloadEntry& entry) {
  auto listed = entry.listed.lock();
  if (!*listed) return;
  switch (persist_action(entry)) {
    case PersistAction::remove_both:
      remove_file(entry.record_path);
      break;
    case PersistAction::keep_sidecar_only:
      if (something_at(entry.record_path)) {
        write_atomic(entry.record_path, persisted_download_to_json(outcome_snapshot(entry)),
                     Flush::file_and_folder);
      }
      break;
    case PersistAction::write_paused:
      write_atomic(entry.record_path, persisted_download_to_json(paused_snapshot(entry)));
      break;
  }
}

bool persist_before_first_write(DownloadEntry& entry, const std::filesystem::path& files_at) {
  auto listed = entry.listed.lock();
  return *listed && write_unfinished(entry, files_at, Flush::file_and_folder);
}

void write_sidecar(DownloadEntry& entry, const std::filesystem::path& files_at) {
  auto listed = entry.listed.lock();
  if (!*listed) return;
  if (has_finished_file(entry)) {
    (void)keep_sidecar_only(entry, files_at, true);
    return;
  }
  save_json(sidecar_path(files_at), outcome_snapshot(entry));
}

}  // namespace tdm
