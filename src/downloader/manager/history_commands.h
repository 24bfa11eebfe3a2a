// The page's history panel: the list, forgetting one line, and downloading a line again.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "downloader/manager/new_download_meta.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"
#include "downloader/model/record_types.h"

namespace tdm {

// Every line, newest first (equal times keep their stored order).
std::vector<HistoryEntry> get_history(DownloadManager& manager);
// The same list as the compact JSON array the page receives (the bytes of history_to_json of
// get_history), written without copying the lines.
std::string get_history_json(DownloadManager& manager);

// Forgets every line with this id and rewrites "history.json".
// Error: "la entrada no está en el historial".
Status remove_history(DownloadManager& manager, std::string_view id);

// The request that downloads a history line again: same URL, name, folder and overrides.
NewDownloadMeta meta_from_history(const HistoryEntry& line);

// Starts a new download from the first line with this id and returns the new id.
// Errors: "la entrada no está en el historial", or what adding the download says.
Result<std::string> redownload(const std::shared_ptr<DownloadManager>& manager,
                               const std::shared_ptr<EventSink>& app_handle, std::string_view id);

}  // namespace tdm
