// Single-stream transfer: one connection at a time straight into the final file, resumed from
// what the file holds when the server honours ranges.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/client.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/strategy_outcome.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

// Ends with a change, the file left as it was, when a resumed request is answered with the rest
// of another version of the resource, or when the server no longer names the version once the
// file is complete. `run`: what the run's requests share about the version (none: a run of its
// own).
StrategyOutcome download_single(const std::optional<std::string>& interface_name,
                                HttpClient& client, const std::string& url,
                                const std::filesystem::path& dest_path, const CancelToken& cancel,
                                TransferProgress& progress, SpeedLimiter& limiter,
                                bool resume_allowed, bool early_cancel, RunVersion* run = nullptr);

// Records a local address the transfer's responses came from, once.
void add_src_ip(TransferProgress& progress, std::string_view address);

}  // namespace tdm
