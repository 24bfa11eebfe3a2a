// Entry of the HTTP and HTTPS engine: probe the resource, drop stale data when its validators
// changed, then fetch it in segments or as one stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/source.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

// Blocks the calling task until the transfer ends. `sources` is never empty. `early_cancel`
// says a cancel was requested before the run began: a strategy that finds the token fired then
// deletes what it wrote.
TransferOutcome download_http(const HttpSources& sources, const std::string& url,
                              const std::filesystem::path& dest_path, std::uint64_t segments,
                              std::uint64_t connections, const CancelToken& cancel,
                              TransferProgress& progress, SpeedLimiter& limiter, bool early_cancel);

}  // namespace tdm
