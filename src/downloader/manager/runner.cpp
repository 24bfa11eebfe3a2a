#include "downloader/manager/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/file_util.h"
#include "core/url.h"
#include "core/utf8.h"
#include "downloader/manager/download_helpers.h"
#include "downloader/manager/download_view.h"
#include "downloader/manager/folder_messages.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/progress_ticker.h"
#include "downloader/records/history.h"
#include "downloader/records/persistence.h"
#include "downloader/transfer/file_digest.h"
#include "downloader/transfer/ftp/engine.h"
#include "downloader/transfer/http/client_factory.h"
#include "downloader/transfer/http/engine.h"
#include "downloader/transfer/network_interfaces.h"
#include "downloader/transfer/part_files.h"

namespace fs = std::filesystem;

namespace tdm {
namespace {

// The ticker of one run. Whatever way the runner leaves, the ticker ends with it.
class TickerTask {
 public:
  TickerTask(const std::shared_ptr<DownloadEntry>& entry, std::uint64_t baseline) {
    CancelToken token = token_;
    handle_ = spawn([entry, token, baseline](const CancelToken&) {
      run_progress_ticker(entry, token, baseline);
    });
  }
  ~TickerTask() { stop(); }
  TickerTask(const TickerTask&) = delete;
  TickerTask& operator=(const TickerTask&) = delete;

  // Fires the ticker token and waits for the task's end: no tick follows.
  void stop() {
    token_.fire();
    handle_.join();
  }

 private:
  CancelToken token_;
  TaskHandle handle_;
};

// The end state the runner wants, unless the cancel command already cleaned the download up
// during this run (it sets `cancelled` only when the runner was too slow): then it stays so.
DownloadState settle_state(DownloadEntry& entry, DownloadState wanted) {
  auto state = entry.state.lock();
  if (*state != DownloadState::cancelled) *state = wanted;
  return *state;
}

// What the part files of a download hold for it, never more than its known total: a part 0 left
// holding the joined file counts as the whole of it.
// Without part files, the bytes are those of the final file, which one stream writes.
std::uint64_t bytes_on_disk(const fs::path& files_at, DownloadEntry& entry) {
  const std::optional<std::uint64_t> total = entry.progress->total.get();
  const std::uint64_t in_parts = total ? held_in_parts(files_at, entry.segments, *total)
                                       : parts_on_disk(files_at, entry.segments);
  if (in_parts > 0) return in_parts;
  const std::uint64_t whole = size_of_own_file(files_at).value_or(0);
  return total ? std::min(whole, *total) : whole;
}

bool has_live_runner(const std::optional<TaskHandle>& slot) {
  return slot && slot->valid() && !slot->finished();
}

// Waits, at most `bound`, on the runner in the entry's slot while `ending` holds; true once the
// slot holds no live runner.
bool wait_on_runner(DownloadEntry& entry, std::chrono::milliseconds bound,
                    const std::function<bool()>& ending) {
  constexpr std::chrono::milliseconds kLook{10};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::optional<TaskHandle> runner = entry.task.get();
    if (!has_live_runner(runner)) return true;
    if (!ending() || std::chrono::steady_clock::now() >= deadline) return false;
    runner->wait_for(kLook);
  }
}

// A cancel that came while this runner held the slot leaves the files to it: they go once its
// engine no longer writes them, before the slot is given up.
void finish_cancel(DownloadManager& manager, DownloadEntry& entry) {
  if (entry.state.get() == DownloadState::cancelled) remove_cancelled_files(manager, entry);
}

// The closing steps of a run that has settled: records, the update, history, the slot. The
// records are written through the folder the run wrote in (`files`), so a link on the path that
// moved meanwhile leads them nowhere else; a run refused before it opened that folder writes none.
void close_run(DownloadManager& manager, DownloadEntry& entry, const CancelToken& abort,
               const ClaimedFiles* files) {
  if (files) {
    if (Status kept = persist_download(entry, files->dest); !kept) {
      // A digest that did not match keeps its words beside those of the kept record.
      std::optional<std::string> verdict;
      if (entry.state.get() == DownloadState::failed) verdict = entry.error.get();
      entry.error.set(record_kept_text(entry, kept.error(), verdict));
    }
  }
  emit_update(entry);
  record_history(manager, entry);
  // The destination stays with the download whatever the end state: only removing it frees it.
  // The handle leaves the slot only once the run is wholly closed, so that a new run started
  // meanwhile waits for these steps too. Aborted here means a newer runner is already in the slot.
  auto slot = entry.task.lock();
  finish_cancel(manager, entry);
  if (!abort.fired()) slot->reset();
}

std::optional<std::string> read_as_address(const std::string& text, bool& is_v4) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    is_v4 = true;
    return text;
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    is_v4 = false;
    return text;
  }
  return std::nullopt;
}

// Size, then digest of a finished file at `files_at`. Returns when the closing steps may follow.
void check_completed_file(DownloadManager& manager, DownloadEntry& entry,
                          const fs::path& files_at) {
  std::optional<std::uint64_t> total = entry.progress->total.get();
  // The file is opened once, for the size and the digest: the size that makes the download
  // complete is that of the bytes hashed, taken on the same open file once they are read. A file
  // cut or replaced at any moment before then cannot pass for the whole one.
  const UniqueFd file = open_own_file(files_at, O_RDONLY);
  auto wrong_size = [&](std::uint64_t size) {
    if (settle_state(entry, DownloadState::failed) == DownloadState::cancelled) {
      remove_unfinished_files(manager, entry);
      return;
    }
    entry.error.set("el archivo final no coincide con el tamaño anunciado: " +
                    std::to_string(size) + " bytes (se esperaban " + std::to_string(*total) + ")");
    emit_update(entry);
  };
  if (const std::uint64_t size = size_of_open_file(file.get()).value_or(0);
      total && *total != size) {
    wrong_size(size);
    return;
  }
  if (settle_state(entry, DownloadState::completed) == DownloadState::cancelled) {
    remove_unfinished_files(manager, entry);
    return;
  }
  entry.hashing.store(true);
  emit_update(entry);

  std::optional<std::string> digest;
  if (file) {
    if (Result<std::string> hashed = sha256_of_fd(file.get())) digest = std::move(*hashed);
  }
  const std::uint64_t hashed_size = size_of_open_file(file.get()).value_or(0);
  entry.hashing.store(false);
  if (total && *total != hashed_size) {
    wrong_size(hashed_size);
    return;
  }
  entry.sha256.set(digest);

  if (entry.expected_sha256) {
    std::string expected = ascii_lower(trim(*entry.expected_sha256));
    bool verdict = digest && *digest == expected;
    entry.hash_valid.set(verdict);
    if (!verdict) {
      entry.state.set(DownloadState::failed);
      entry.error.set(
          "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " +
          digest.value_or("(no se pudo calcular)") + ", se esperaba " + expected);
    }
  }
  emit_update(entry);
  entry.completed_at.set(system_clock()->unix_seconds());
  // The sidecar is written with the record's removal, in the closing steps.
}

// A run whose folder was moved or deleted while it worked there ends failed, saying where the
// folder went: its files are not at the download's path, so it is not complete, and it keeps its
// record file (an unfinished one) so that it is listed after a restart. True when it did.
bool fail_when_folder_left(DownloadEntry& entry, const ClaimedFolder& folder) {
  std::optional<std::string> left = folder_left_text(entry, folder);
  if (!left) return false;
  if (settle_state(entry, DownloadState::failed) != DownloadState::failed) return true;
  // A digest would make it a finished download whose sidecar stands for its record.
  entry.sha256.set(std::nullopt);
  entry.hash_valid.set(std::nullopt);
  entry.completed_at.set(std::nullopt);
  entry.error.set(*left);
  return true;
}

}  // namespace

HttpSources run_sources(DownloadManager& manager, DownloadEntry& entry,
                        const std::vector<std::string>& interfaces) {
  HttpSources sources;
  if (!interfaces.empty()) {
    std::optional<ProxyConfig> proxy = manager.proxy.get();
    std::vector<InterfaceInfo> machine = enumerate_interfaces();
    for (const std::string& requested : interfaces) {
      std::string name(trim(requested));
      std::optional<std::string> first_v4;
      std::optional<std::string> first_any;
      for (const InterfaceInfo& info : machine) {
        if (info.name != name) continue;
        for (const std::string& ip : info.ips) {
          bool is_v4 = false;
          std::optional<std::string> address = read_as_address(ip, is_v4);
          if (!address) continue;
          if (!first_any) first_any = address;
          if (is_v4 && !first_v4) first_v4 = address;
        }
      }
      std::optional<std::string> source = first_v4 ? first_v4 : first_any;
      if (!source) continue;
      Result<std::shared_ptr<HttpClient>> client = build_client(proxy, source);
      if (client) sources.push_back({name, std::move(*client)});
    }
  }
  if (sources.empty()) {
    std::shared_ptr<HttpClient> client = entry.client;
    if (!client) {
      Result<std::shared_ptr<HttpClient>> plain = build_client(std::nullopt, std::nullopt);
      if (plain) client = *plain;
    }
    sources.push_back({std::nullopt, std::move(client)});
  }
  return sources;
}

void run_download(const std::shared_ptr<DownloadManager>& manager,
                  const std::shared_ptr<DownloadEntry>& entry, const CancelToken& abort) {
  DownloadEntry& e = *entry;
  const CancelToken run_token = e.cancel.get();
  const bool ftp = is_ftp_url(e.url);
  const std::vector<std::string> interfaces = current_interfaces(e);

  // A run that may not write settles at once: failed, saying why, or cancelled when a cancel
  // was asked for before it began.
  auto refuse = [&](const std::string& why) {
    StopRequest request = StopRequest::none;
    std::swap(request, *e.stop.lock());
    if (request == StopRequest::cancel) {
      settle_state(e, DownloadState::cancelled);
    } else if (settle_state(e, DownloadState::failed) == DownloadState::failed) {
      e.error.set(why);
    }
    // Where the folder is not there, neither is anything the download held in it.
    if (std::optional<fs::path> claimed = claimed_location(*manager, e.id);
        claimed && !something_at(claimed->parent_path())) {
      e.progress->received.store(0);
      e.progress->seg_progress.set(
          std::vector<std::uint64_t>(std::max<std::uint64_t>(e.segments, 1), 0));
    }
    close_run(*manager, e, abort, nullptr);
  };
  // Checked by the folder the path names now, before anything is written or made: a link on the
  // path re-pointed since the claim would have the run write over files that are not the
  // download's. From here on every step on the files goes through the folder where the download
  // claimed them (made only when the download has written nothing there yet), held open for the
  // whole run: a link on the path
  // that moves while it runs changes nothing for it, and nothing at the place the link names then
  // is touched. The folder is let go when the run ends.
  Result<ClaimedFiles> files = files_for_run(*manager, e, MissingFolder::make);
  if (!files) {
    refuse(files.error());
    return;
  }
  const fs::path files_at = files->dest;
  // The download never writes through a link it did not make: one found at its file names goes,
  // and that file starts anew.
  remove_foreign_entries(files_at, ftp ? 0 : e.segments);
  const std::uint64_t on_disk =
      ftp ? size_of_own_file(files_at).value_or(0) : bytes_on_disk(files_at, e);
  e.progress->received.store(on_disk);
  // Started once the bytes on disk are known, so that they never show up as speed.
  TickerTask ticker(entry, on_disk);

  e.progress->iface_bytes.set({});
  // The HTTP engine compares the total of the bytes on disk with its probe's (without validators
  // only the size tells another version apart): it replaces the total itself.
  if (ftp) e.progress->total.set(std::nullopt);
  e.progress->range_fallback.store(false);
  e.state.set(DownloadState::running);
  e.error.set(std::nullopt);
  emit_update(e);
  const bool early_cancel = e.stop.get() == StopRequest::cancel;

  // The engines watch one token: fired by a pause or cancel request, or by this task's abort.
  TransferOutcome outcome;
  {
    CancelToken engine_token;
    CancelCallback on_request(run_token, [engine_token] { engine_token.fire(); });
    CancelCallback on_abort(abort, [engine_token] { engine_token.fire(); });
    // The record names the resource's version before the engine writes any byte of it.
    e.progress->before_first_write = [&e, &files_at] {
      return persist_before_first_write(e, files_at);
    };
    if (ftp) {
      try {
        outcome = download_ftp(e.url, files_at, engine_token, *e.progress, *e.limiter);
      } catch (const std::exception& failure) {
        outcome =
            TransferOutcome::failed(std::string("la tarea FTP se interrumpió: ") + failure.what());
      }
    } else {
      HttpSources sources = run_sources(*manager, e, interfaces);
      outcome = download_http(sources, e.url, files_at, e.segments, e.connections, engine_token,
                              *e.progress, *e.limiter, early_cancel);
    }
    e.progress->before_first_write = nullptr;
  }
  if (abort.fired()) {
    // A newer run takes over and does the closing itself; it begins once this task has ended.
    finish_cancel(*manager, e);
    return;
  }

  StopRequest end_request = StopRequest::none;
  {
    auto stop = e.stop.lock();
    end_request = *stop;
    *stop = StopRequest::none;
  }
  ticker.stop();
  e.speed_bps.store(0);

  const ClaimedFolder& folder = *files->folder;
  const bool cancelled =
      outcome.is_interrupted() && (early_cancel || end_request == StopRequest::cancel);
  if (cancelled) {
    settle_state(e, DownloadState::cancelled);
    remove_unfinished_files(*manager, e);
  } else if (fail_when_folder_left(e, folder)) {
    if (e.state.get() == DownloadState::cancelled) remove_unfinished_files(*manager, e);
  } else if (outcome.is_interrupted()) {
    if (settle_state(e, DownloadState::paused) == DownloadState::cancelled) {
      remove_unfinished_files(*manager, e);
    }
  } else if (outcome.is_failed()) {
    if (settle_state(e, DownloadState::failed) == DownloadState::cancelled) {
      remove_unfinished_files(*manager, e);
    } else {
      e.error.set(run_failure_text(e, folder, outcome.message));
    }
  } else {
    check_completed_file(*manager, e, files_at);
    // Hashing takes a while: the folder may have gone meanwhile, before the closing writes.
    if (e.state.get() != DownloadState::cancelled) fail_when_folder_left(e, folder);
  }
  close_run(*manager, e, abort, &*files);
}

void launch_runner(const std::shared_ptr<DownloadManager>& manager,
                   const std::shared_ptr<DownloadEntry>& entry, bool reset_request) {
  CancelToken gate;
  TaskHandle previous;
  {
    auto slot = entry->task.lock();
    TaskHandle next = spawn([manager, entry, gate](const CancelToken& abort) {
      {
        CancelCallback open_on_abort(abort, [gate] { gate.fire(); });
        gate.wait();
      }
      if (abort.fired()) return;
      run_download(manager, entry, abort);
    });
    if (*slot) previous = **slot;
    *slot = next;
    // Aborted while the slot is held, so the earlier runner either still finds its own handle in
    // the slot or already sees its abort.
    previous.abort();
  }
  previous.join();
  if (reset_request) {
    entry->stop.set(StopRequest::none);
    entry->cancel.set(CancelToken());
  }
  gate.fire();
}

void holding_runner_slot(DownloadEntry& entry, const std::function<void(bool)>& clean_up) {
  auto slot = entry.task.lock();
  clean_up(has_live_runner(*slot));
}

bool wait_for_closing_run(DownloadEntry& entry, std::chrono::milliseconds bound) {
  return wait_on_runner(entry, bound, [&entry] {
    const DownloadState state = entry.state.get();
    return state != DownloadState::queued && state != DownloadState::running;
  });
}

void wait_for_stopping_run(DownloadEntry& entry, std::chrono::milliseconds bound) {
  // The token of the current run, fired by a pause or a cancel: the run is ending.
  wait_on_runner(entry, bound, [&entry] {
    return entry.state.get() == DownloadState::running && entry.cancel.get().fired();
  });
}

Status start_task(const std::shared_ptr<EventSink>& app_handle,
                  const std::shared_ptr<DownloadManager>& manager, std::string_view id) {
  (void)app_handle;  // the run's updates go out through the entry's own handle
  Result<std::shared_ptr<DownloadEntry>> found = find_download(*manager, id);
  if (!found) return make_error(found.error());
  std::shared_ptr<DownloadEntry> entry = *found;
  wait_for_stopping_run(*entry, kClosingWait);
  DownloadState state = entry->state.get();
  if (state == DownloadState::running) return ok_status();
  if (state == DownloadState::completed) return make_error("la descarga ya está completada");
  launch_runner(manager, entry, true);
  return ok_status();
}

}  // namespace tdm
