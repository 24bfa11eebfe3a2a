// The FTP and FTPS download engine: one stream into the destination file, resumed from what is
// on disk while the server's SIZE and MDTM still match those of the run that wrote it and the
// last MiB on disk, fetched again, matches the server's bytes; held to the download's speed
// limit, stopped by its token.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/ftp/connect.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

class FtpClient;
struct FtpRequest;

// Blocking: runs on the calling thread until the transfer ends, fails or the token fires. Each
// step, and each wait for the next bytes of the file, waits for its server at most
// `step_timeout` (tests shorten it).
TransferOutcome download_ftp(const std::string& url, const std::filesystem::path& dest_path,
                             const CancelToken& cancel, TransferProgress& progress,
                             SpeedLimiter& limiter,
                             std::chrono::milliseconds step_timeout = kFtpReplyTimeout);

// The transfer steps on a logged-in connection (plain, or TLS on control and data alike).
TransferOutcome ftp_transfer(FtpClient& client, const FtpRequest& request,
                             const std::filesystem::path& dest_path, const CancelToken& cancel,
                             TransferProgress& progress, SpeedLimiter& limiter);

}  // namespace tdm
