// One run of a download: the runner task that drives the engine, settles the end state, checks
// size and digest and writes the records; and `start_task`, which starts every later run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/result.h"
#include "core/runtime.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"
#include "downloader/transfer/http/source.h"

namespace tdm {

// Starts a new run of a download that is neither running nor completed. An earlier runner is
// aborted and waited for before the new one starts, so two runs never write the same files. A
// run that is stopping (paused or cancelled, not yet settled) is waited for first: a resume that
// follows a pause resumes.
// Errors: "descarga no encontrada", "la descarga ya está completada".
Status start_task(const std::shared_ptr<EventSink>& app_handle,
                  const std::shared_ptr<DownloadManager>& manager, std::string_view id);

// Puts a new runner task in the entry's `task` slot. The new task waits until the earlier runner
// (if any) has been aborted and has ended; then, when `reset_request` is set, the stop request
// goes back to none and a fresh token replaces the old one, and only then does the run begin.
void launch_runner(const std::shared_ptr<DownloadManager>& manager,
                   const std::shared_ptr<DownloadEntry>& entry, bool reset_request);

// How long a command waits for a runner's closing steps (records, history, the slot) before it
// gives up.
inline constexpr std::chrono::seconds kClosingWait{5};

// Waits, at most `bound`, for the runner in the entry's slot to finish a run that has already
// settled (the state is neither queued nor running) and returns true once the slot is empty.
// Returns false at once when the state is queued or running: a run has just started, and there
// is nothing closing to wait for.
bool wait_for_closing_run(DownloadEntry& entry, std::chrono::milliseconds bound = kClosingWait);

// Runs `clean_up` holding the entry's runner slot, so that a run being started waits until it has
// ended, and tells it whether a runner is in the slot. Files may be deleted only when none is: no
// run ever has its files deleted under it. `clean_up` may take the manager's `reserved_paths` and
// the entry's locks, but not `listed`.
void holding_runner_slot(DownloadEntry& entry,
                         const std::function<void(bool runner_there)>& clean_up);

// Waits, at most `bound`, while the download shows `running` but its run has been asked to stop
// (a pause or a cancel is taking effect), so that what follows acts on the settled download.
void wait_for_stopping_run(DownloadEntry& entry, std::chrono::milliseconds bound);

// The runner's body. `abort` is the task's own abort signal: once it fires the run stops
// without its closing steps.
void run_download(const std::shared_ptr<DownloadManager>& manager,
                  const std::shared_ptr<DownloadEntry>& entry, const CancelToken& abort);

// The sources of an HTTP run for the given interface names: one client bound to each interface
// that exists and has an address, or the entry's own client when none is left.
HttpSources run_sources(DownloadManager& manager, DownloadEntry& entry,
                        const std::vector<std::string>& interfaces);

}  // namespace tdm
