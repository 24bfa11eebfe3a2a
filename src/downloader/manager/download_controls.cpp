#include "downloader/manager/download_controls.h"

#include <optional>
#include <thread>

#include "downloader/manager/download_helpers.h"
#include "downloader/manager/download_view.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/runner.h"
#include "downloader/records/atomic_file.h"

namespace tdm {
namespace {

const char* const kAlreadyCompleted = "la descarga ya está completada";

void request_stop(DownloadEntry& entry, StopRequest request) {
  entry.stop.set(request);
  entry.cancel.get().fire();
}

// False, and nothing changed, for a download that has completed.
bool set_cancelled(DownloadEntry& entry) {
  auto state = entry.state.lock();
  if (*state == DownloadState::completed) return false;
  *state = DownloadState::cancelled;
  return true;
}

// The command's own clean-up, for a download that no runner will end. A download that reached
// `completed` meanwhile is left whole: its file is finished and its records tell so. The files go
// only while no runner is in the slot, and no run starts while they go. A runner that is there
// finds `cancelled` when it gives the slot up and removes them itself, once its engine no longer
// writes them. Unless `beside_runner`, a run found in the slot is left alone and none returned.
// The clean-up never aborts a runner.
std::optional<Status> clean_up_cancelled(DownloadManager& manager, DownloadEntry& entry,
                                         bool beside_runner) {
  std::optional<Status> done;
  holding_runner_slot(entry, [&](bool runner_there) {
    if (runner_there && !beside_runner) return;
    if (!set_cancelled(entry)) {
      done = make_error(kAlreadyCompleted);
      return;
    }
    if (runner_there) {
      // Asked again: the runner there may be a run started after the first request, which
      // would otherwise go on under a cancelled download.
      request_stop(entry, StopRequest::cancel);
    } else {
      remove_cancelled_files(manager, entry);
    }
    done = ok_status();
  });
  if (done && *done) emit_update(entry);
  return done;
}

}  // namespace

Status pause_download(DownloadManager& manager, std::string_view id) {
  Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
  if (!found) return make_error(found.error());
  DownloadEntry& entry = **found;
  DownloadState state = entry.state.get();
  if (state == DownloadState::completed || state == DownloadState::failed ||
      state == DownloadState::cancelled) {
    return make_error("la descarga no se puede pausar en este estado");
  }
  request_stop(entry, StopRequest::pause);
  return ok_status();
}

Status resume_download(const std::shared_ptr<EventSink>& app_handle,
                       const std::shared_ptr<DownloadManager>& manager, std::string_view id) {
  return start_task(app_handle, manager, id);
}

Status cancel_download(DownloadManager& manager, std::string_view id, CancelWait wait) {
  Result<std::shared_ptr<DownloadEntry>> found = find_download(manager, id);
  if (!found) return make_error(found.error());
  DownloadEntry& entry = **found;
  if (entry.state.get() == DownloadState::completed) return make_error(kAlreadyCompleted);
  // A run that has just settled still writes its records and history line; a clean-up before
  // those steps would have them written again after it.
  bool no_runner = wait_for_closing_run(entry);
  switch (entry.state.get()) {
    case DownloadState::completed:
      return make_error(kAlreadyCompleted);
    case DownloadState::paused:
    case DownloadState::failed:
      // A failed card offers "Cancelar" and gets the same clean-up as a paused one. A runner
      // in the slot here is a new run that has not begun: it is asked to stop instead.
      if (no_runner) {
        if (std::optional<Status> done = clean_up_cancelled(manager, entry, false)) return *done;
      }
      break;
    case DownloadState::queued:
    case DownloadState::running:
    case DownloadState::cancelled:
      break;
  }
  request_stop(entry, StopRequest::cancel);
  for (int look = 0; look < wait.looks; ++look) {
    DownloadState state = entry.state.get();
    // The transfer had finished before the request: the download stays complete.
    if (state == DownloadState::completed) return make_error(kAlreadyCompleted);
    if (state != DownloadState::queued && state != DownloadState::running) {
      // The run has ended; the answer waits for its closing steps.
      if (wait_for_closing_run(entry)) {
        // A pause that reached the runner first leaves a paused download: clean it up now,
        // unless a new run has started meanwhile: that one is asked to stop in turn.
        if (entry.state.get() != DownloadState::paused) return ok_status();
        if (std::optional<Status> done = clean_up_cancelled(manager, entry, false)) return *done;
        request_stop(entry, StopRequest::cancel);
      }
    }
    std::this_thread::sleep_for(wait.step);
  }
  return *clean_up_cancelled(manager, entry, true);
}

}  // namespace tdm
