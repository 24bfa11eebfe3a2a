// A new download enters the program: URL, name and folder chosen, destination reserved,
// entry registered, persisted, recorded in the history and its first run started.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "downloader/manager/new_download_meta.h"
#include "downloader/model/download_manager.h"
#include "downloader/model/event_sink.h"

namespace tdm {

// The body of "start_download" once `meta` is decoded, and of "redownload". Returns the new id.
Result<std::string> add_download(const std::shared_ptr<DownloadManager>& manager,
                                 const NewDownloadMeta& meta,
                                 const std::shared_ptr<EventSink>& app_handle);

// Control characters, "/", ":", "\" and DEL become "_"; the result is trimmed; an empty result,
// "." and ".." become "download".
std::string sanitize_file_name(std::string_view text);

// The file name a URL gives when the request names none.
std::string file_name_from_url(std::string_view url);

}  // namespace tdm
