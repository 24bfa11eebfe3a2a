#include "downloader/manager/restore.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/file_util.h"
#include "core/utf8.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/manager/folder_messages.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/runner.h"
#include "downloader/manager/sidecar_trust.h"
#include "downloader/records/atomic_file.h"
#include "downloader/records/persisted_loader.h"
#include "downloader/records/persistence.h"
#include "downloader/records/record_file_read.h"
#include "downloader/records/sidecar_scan.h"
#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/part_files.h"
#include "downloader/transfer/speed_limiter.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

constexpr std::uint64_t kMaxConnections = 16;

std::optional<std::uint64_t> positive(std::optional<std::uint64_t> value) {
  return value && *value > 0 ? value : std::nullopt;
}

std::shared_ptr<HttpClient> default_client() {
  Result<std::shared_ptr<HttpClient>> client = build_client(std::nullopt, std::nullopt);
  return client ? *client : nullptr;
}

// Whether the download wrote in its folder before this start. A run records what the server said
// of the file (its size, its validators) beside its files before its first byte, and a record
// written then counts no bytes yet: the program may have been killed after many.
bool wrote_in_folder(const PersistedDownload& record) {
  std::uint64_t counted = 0;
  for (std::uint64_t bytes : record.seg_progress) counted += bytes;
  const bool server_told =
      record.total || record.etag || record.last_modified || record.ftp_size || record.ftp_mdtm;
  return counted > 0 || server_told || record.completed_at || record.state != "paused";
}

// What both restored kinds take unchanged from the record: identity, files and what the server
// said about the resource.
std::shared_ptr<DownloadEntry> entry_with_identity(DownloadManager& manager,
                                                   const std::shared_ptr<EventSink>& app_handle,
                                                   const PersistedDownload& record) {
  auto entry = std::make_shared<DownloadEntry>();
  entry->id = record.id;
  entry->url = record.url;
  entry->filename = record.filename;
  entry->dest_path = fs::path(record.dest_path);
  entry->app_handle = app_handle;
  entry->record_path = record_file_path(manager.data_dir, record.id);
  entry->expected_sha256 = record.expected_sha256;
  entry->created_at = record.created_at;
  entry->hash_valid.set(record.hash_valid);
  entry->iface_avg_speeds.set(record.iface_avg_speeds);
  entry->folder_written.store(wrote_in_folder(record));
  TransferProgress& progress = *entry->progress;
  progress.total.set(record.total);
  progress.src_ips.set(record.src_ips);
  progress.etag.set(record.etag);
  progress.last_modified.set(record.last_modified);
  progress.ftp_size.set(record.ftp_size);
  progress.ftp_mdtm.set(record.ftp_mdtm);
  return entry;
}

// The bytes of an interrupted download as they are on disk now, with the record's own
// progress as the last resort while its folder is there.
void measure_progress(DownloadEntry& entry, const PersistedDownload& record, bool folder_there) {
  const std::uint64_t segments = entry.segments;
  std::vector<std::uint64_t> sizes(segments, 0);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < segments; ++i) {
    sizes[i] = size_of_own_file(part_path(entry.dest_path, i)).value_or(0);
    sum += sizes[i];
  }
  // A part 0 left holding the joined file (its final name refused) holds the whole of it, and the
  // parts beside it are leftovers: never more than the total is counted.
  if (record.total && sum > *record.total) {
    sum = held_in_parts(entry.dest_path, segments, *record.total);
  }
  // A folder that is not there holds none of the bytes the record counted.
  if (sum == 0 && folder_there) {
    std::uint64_t whole = size_of_own_file(entry.dest_path).value_or(0);
    if (segments <= 1 && whole > 0) {
      sizes = {whole};
      sum = whole;
    } else if (record.seg_progress.size() == segments) {
      sizes = record.seg_progress;
      for (std::uint64_t size : sizes) sum += size;
    }
  }
  entry.progress->seg_progress.set(std::move(sizes));
  entry.progress->received.store(sum);
}

// Claims every destination, then makes every entry whose claim held visible, one locked pass
// each. A record naming a path that another download already owns (an older one first) is left
// out, with a line on `log`: two owners of one file would delete and overwrite each other's bytes.
std::vector<std::shared_ptr<DownloadEntry>> register_restored(
    DownloadManager& manager, std::vector<std::shared_ptr<DownloadEntry>> entries,
    std::ostream* log) {
  if (entries.empty()) return entries;
  // The files on disk are read in no set order: the oldest download is the one that keeps a
  // contested path.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
  });
  // Folders are resolved before the claims are locked; none is opened: a restored download holds
  // its folder only while a step works in it.
  std::vector<PreparedClaim> prepared;
  prepared.reserve(entries.size());
  for (const auto& entry : entries) prepared.push_back(prepare_claim(entry->dest_path));
  {
    auto reserved = manager.reserved_paths.lock();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::shared_ptr<DownloadEntry>& entry = entries[i];
      // The other restore task listed this very download already (a record file and a sidecar of
      // one id, as a crash between their writes leaves them): one listing, one owner. Both tasks
      // settle such a pair alike, so whichever came first listed it as it should be.
      if (reserved->claimed_by(entry->id)) continue;
      if (claim_destination(*reserved, prepared[i], entry->id)) {
        // Not yet shared with any other task: its fixed fields are still being made.
        entry->real_dest_path = prepared[i].real;
        entries[kept++] = entry;
        continue;
      }
      if (log) {
        *log << "[restore] " << entry->id << ": " << path_text(entry->dest_path)
             << " pertenece a otra descarga; no se restaura\n"
             << std::flush;
      }
    }
    entries.resize(kept);
  }
  auto downloads = manager.downloads.lock();
  for (const auto& entry : entries) downloads->try_emplace(entry->id, entry);
  return entries;
}

// Whether a record file tells of a finished download: one kept in the data folder because its
// sidecar could not be written.
bool is_finished_record(const PersistedDownload& record) {
  return record.state == "completed" || (record.state == "failed" && record.sha256);
}

// Whether the file a finished download's record describes is there and whole.
bool file_is_whole(const PersistedDownload& finished) {
  const std::optional<std::uint64_t> size = size_of_own_file(fs::path(finished.dest_path));
  return size && (!finished.total || *size == *finished.total);
}

// The completed sidecar of the download `record` describes, beside its file, when the start-up
// may believe it and the file is whole: then the download finished, and its unfinished record is
// what a crash between the sidecar's write and the record's removal left behind.
std::optional<PersistedDownload> finished_sidecar_of(const PersistedDownload& record) {
  // Most unfinished downloads have nothing at their final name yet: no sidecar is read for them.
  if (!something_at(fs::path(record.dest_path))) return std::nullopt;
  FoundSidecar sidecar{sidecar_path(fs::path(record.dest_path)), {}};
  std::optional<std::string> text = read_record_file(sidecar.path);
  if (!text) return std::nullopt;
  Result<PersistedDownload> read = persisted_download_from_json(*text);
  if (!read || read->id != record.id || !is_finished_record(*read)) return std::nullopt;
  sidecar.record = std::move(*read);
  if (!is_trusted_sidecar(sidecar) || !file_is_whole(sidecar.record)) return std::nullopt;
  return std::move(sidecar.record);
}

// A finished download restored while a record file of it is still in the data folder: its sidecar
// is written now where its folder takes it (never made), and the record file then goes. Where it
// cannot be, the record stays, and the card says why and what to do.
void settle_finished_record(DownloadManager& manager, DownloadEntry& entry) {
  std::optional<std::string> verdict = entry.error.get();
  std::optional<std::string> kept;
  const bool reached = with_owned_files(manager, entry, [&](const fs::path& files_at) {
    if (Status written = persist_download(entry, files_at); !written) kept = written.error();
  });
  if (!reached) {
    entry.error.set(folder_gone_text(entry));
  } else if (kept) {
    entry.error.set(record_kept_text(entry, *kept, verdict));
  }
}

void report_failed_start(const AutoResumeOptions& options, const std::string& id,
                         const std::string& message) {
  if (options.log) *options.log << "[auto-resume] " << id << ": " << message << "\n" << std::flush;
}

// Paused downloads, oldest first; equal times keep the map's order.
std::vector<std::string> paused_oldest_first(DownloadManager& manager) {
  std::vector<std::pair<std::uint64_t, std::string>> paused;
  {
    auto downloads = manager.downloads.lock();
    for (const auto& [id, entry] : *downloads) {
      if (entry->state.get() == DownloadState::paused) paused.emplace_back(entry->created_at, id);
    }
  }
  std::stable_sort(paused.begin(), paused.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  for (auto& [created_at, id] : paused) ids.push_back(std::move(id));
  return ids;
}

void fill_notice(DownloadManager& manager, const std::vector<std::string>& ids) {
  auto downloads = manager.downloads.lock();
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    auto it = downloads->find(id);
    if (it != downloads->end()) names.push_back(it->second->filename);
  }
  *manager.auto_resume_notice.lock() = std::move(names);
}

bool has_ended(DownloadState state) {
  return state == DownloadState::completed || state == DownloadState::failed ||
         state == DownloadState::cancelled;
}

void resume_in_batches(const std::shared_ptr<EventSink>& app_handle,
                       const std::shared_ptr<DownloadManager>& manager,
                       const std::vector<std::string>& ids, std::uint64_t limit,
                       const AutoResumeOptions& options) {
  std::set<std::string> started;
  std::set<std::string> finished;
  std::size_t next = 0;
  while (true) {
    {
      auto downloads = manager->downloads.lock();
      for (const std::string& id : started) {
        if (finished.count(id)) continue;
        auto it = downloads->find(id);
        if (it == downloads->end() || has_ended(it->second->state.get())) finished.insert(id);
      }
    }
    if (started.size() - finished.size() >= limit) {
      std::this_thread::sleep_for(options.poll);
      continue;
    }
    if (next == ids.size()) {
      if (finished.size() == started.size()) return;
      std::this_thread::sleep_for(options.poll);
      continue;
    }
    const std::string& id = ids[next++];
    Status outcome = start_task(app_handle, manager, id);
    if (!outcome) {
      report_failed_start(options, id, outcome.error());
      finished.insert(id);
    }
    started.insert(id);
  }
}

}  // namespace

std::shared_ptr<DownloadEntry> entry_from_record(DownloadManager& manager,
                                                 const std::shared_ptr<EventSink>& app_handle,
                                                 const PersistedDownload& record) {
  std::shared_ptr<DownloadEntry> entry = entry_with_identity(manager, app_handle, record);
  entry->interfaces = effective_interfaces(manager, record.interfaces);
  if (record.interface) {
    std::string_view name = trim(*record.interface);
    if (!name.empty()) entry->interface = std::string(name);
  }
  entry->max_connections = positive(record.max_connections);
  entry->max_speed_kbps = positive(record.max_speed_kbps);
  entry->segments = record.segments;
  std::uint64_t connections =
      entry->max_connections ? *entry->max_connections : manager.settings.get().max_connections;
  connections = std::clamp<std::uint64_t>(connections, 1, kMaxConnections);
  entry->connections = std::min(connections, entry->segments);
  entry->limiter =
      entry->max_speed_kbps ? SpeedLimiter::create(*entry->max_speed_kbps) : manager.limiter;
  Result<std::shared_ptr<HttpClient>> client = client_from_proxy(manager);
  entry->client = client ? *client : default_client();
  entry->state.set(DownloadState::paused);
  const bool folder_there = something_at(entry->dest_path.parent_path());
  measure_progress(*entry, record, folder_there);
  // The card says at once what became of a folder that is not there, and what to do.
  if (entry->folder_written.load() && !folder_there) entry->error.set(folder_gone_text(*entry));
  return entry;
}

std::shared_ptr<DownloadEntry> entry_from_sidecar(DownloadManager& manager,
                                                  const std::shared_ptr<EventSink>& app_handle,
                                                  const PersistedDownload& record) {
  std::shared_ptr<DownloadEntry> entry = entry_with_identity(manager, app_handle, record);
  entry->interfaces = record.interfaces;
  entry->interface = record.interface;
  entry->max_connections = record.max_connections;
  entry->max_speed_kbps = record.max_speed_kbps;
  entry->segments = record.segments;
  entry->connections = 0;
  entry->limiter = manager.limiter;
  entry->client = default_client();
  entry->completed_at.set(record.completed_at);
  entry->sha256.set(record.sha256);
  if (record.hash_valid == false) {
    entry->state.set(DownloadState::failed);
    entry->error.set(
        "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
        record.sha256.value_or("(no se pudo calcular)") + ", se esperaba " +
        record.expected_sha256.value_or("(desconocido)"));
  } else {
    entry->state.set(DownloadState::completed);
  }

  TransferProgress& progress = *entry->progress;
  progress.range_fallback.store(record.range_fallback);
  progress.received.store(record.total.value_or(0));
  const std::uint64_t n = record.segments == 0 ? 1 : record.segments;
  if (record.seg_progress.size() == n) {
    progress.seg_progress.set(record.seg_progress);
  } else {
    progress.seg_progress.set(std::vector<std::uint64_t>(n, record.total ? *record.total / n : 0));
  }
  return entry;
}

void restore_and_auto_resume(const std::shared_ptr<EventSink>& app_handle,
                             const std::shared_ptr<DownloadManager>& manager,
                             AutoResumeOptions options, CancelToken listed) {
  std::vector<std::shared_ptr<DownloadEntry>> entries;
  for (const PersistedDownload& record : load_persisted(manager->data_dir)) {
    // A finished download comes back finished, whatever record of it a crash or an unwritable
    // folder left here: it is never fetched again, and no cancel deletes its file.
    if (is_finished_record(record)) {
      entries.push_back(entry_from_sidecar(*manager, app_handle, record));
    } else if (std::optional<PersistedDownload> sidecar = finished_sidecar_of(record)) {
      entries.push_back(entry_from_sidecar(*manager, app_handle, *sidecar));
    } else {
      entries.push_back(entry_from_record(*manager, app_handle, record));
    }
  }
  for (const auto& entry : register_restored(*manager, std::move(entries), options.log)) {
    if (has_finished_file(*entry)) settle_finished_record(*manager, *entry);
  }
  listed.fire();

  AppSettings settings = manager->settings.get();
  if (!settings.resume_on_start) return;
  std::vector<std::string> ids = paused_oldest_first(*manager);
  if (ids.empty()) return;
  fill_notice(*manager, ids);

  if (settings.max_auto_resume == 0) {
    for (const std::string& id : ids) {
      Status outcome = start_task(app_handle, manager, id);
      if (!outcome) report_failed_start(options, id, outcome.error());
    }
    return;
  }
  resume_in_batches(app_handle, manager, ids, settings.max_auto_resume, options);
}

void restore_sidecars(const std::shared_ptr<EventSink>& app_handle,
                      const std::shared_ptr<DownloadManager>& manager, std::ostream* log) {
  std::vector<std::shared_ptr<DownloadEntry>> entries;
  std::set<std::string> recorded;
  for (const FoundSidecar& sidecar : find_sidecars(manager->default_dir)) {
    // Skipped as silently as an unreadable one: a file planted under a sidecar's name.
    if (!is_trusted_sidecar(sidecar)) continue;
    // A record file of the same download wins over a sidecar whose file is not whole: the other
    // task restores it, as that task itself decides for such a pair.
    if (something_at(record_file_path(manager->data_dir, sidecar.record.id))) {
      if (!file_is_whole(sidecar.record)) continue;
      recorded.insert(sidecar.record.id);
    }
    entries.push_back(entry_from_sidecar(*manager, app_handle, sidecar.record));
  }
  for (const auto& entry : register_restored(*manager, std::move(entries), log)) {
    if (recorded.contains(entry->id)) settle_finished_record(*manager, *entry);
  }
}

}  // namespace tdm
