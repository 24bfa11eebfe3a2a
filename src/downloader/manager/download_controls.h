// Pause, resume and cancel: requests to a download's runner, and the clean-up of a cancelled
// download that has no runner to do it.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"

namespace tdm {

// How long "cancel_download" waits for a runner to end the run itself.
struct CancelWait {
  int looks = 20;
  std::chrono::milliseconds step{50};
};

// Errors: "descarga no encontrada", "la descarga no se puede pausar en este estado".
Status pause_download(DownloadManager& manager, std::string_view id);

// `start_task` under the command's name.
Status resume_download(const std::shared_ptr<EventSink>& app_handle,
                       const std::shared_ptr<DownloadManager>& manager, std::string_view id);

// Errors: "descarga no encontrada", "la descarga ya está completada".
Status cancel_download(DownloadManager& manager, std::string_view id, CancelWait wait = {});

}  // namespace tdm
