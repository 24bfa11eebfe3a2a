// The two start-up tasks: unfinished downloads come back paused from their record files (and are
// resumed by themselves when the settings ask for it), completed ones from their sidecars.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>

#include "core/cancel_token.h"
#include "downloader/model/download_entry.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"
#include "downloader/model/record_types.h"

namespace tdm {

struct AutoResumeOptions {
  std::chrono::milliseconds poll{500};  // batch check interval
  std::ostream* log = &std::cerr;       // where failed starts are reported
};

// Restores every record file as a paused download, then resumes them when `resume_on_start`
// is set: all at once when `max_auto_resume` is 0, else at most that many at a time, oldest first.
// `listed` is fired once every record is listed, before any resume.
void restore_and_auto_resume(const std::shared_ptr<EventSink>& app_handle,
                             const std::shared_ptr<DownloadManager>& manager,
                             AutoResumeOptions options = {}, CancelToken listed = CancelToken());

// Restores the completed downloads whose sidecars lie under the default download folder, each
// beside the file it describes and with an id the program could have made. Both restore tasks
// skip a download whose destination another one already owns, with a line on `log`.
void restore_sidecars(const std::shared_ptr<EventSink>& app_handle,
                      const std::shared_ptr<DownloadManager>& manager,
                      std::ostream* log = &std::cerr);

// The paused entry of one record file, with its progress measured on disk.
std::shared_ptr<DownloadEntry> entry_from_record(DownloadManager& manager,
                                                 const std::shared_ptr<EventSink>& app_handle,
                                                 const PersistedDownload& record);

// The completed (or failed, when its digest no longer matched) entry of one sidecar.
std::shared_ptr<DownloadEntry> entry_from_sidecar(DownloadManager& manager,
                                                  const std::shared_ptr<EventSink>& app_handle,
                                                  const PersistedDownload& record);

}  // namespace tdm
