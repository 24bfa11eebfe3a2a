// The small request that tells a resource's size, whether ranges are honoured and its
// validators: a range of one byte whose body is never read. The engine sends it before a run
// chooses its strategy, and a run sends it again before it says it is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancel_token.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/client.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/strategy_outcome.h"
#include "downloader/transfer/http/validators.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

struct Probe {
  std::optional<std::uint64_t> total;
  bool ranges = false;
  Validators validators;
};

// One probe on a new connection of `client`. Empty when `probe` was filled; else how the run
// ends (interrupted, no answer, or a status that tells nothing).
std::optional<TransferOutcome> send_probe(HttpClient& client, const std::string& url,
                                          const CancelToken& cancel, Probe& probe);

// The turns of `kOtherVersionAnswers` answers the check before "Done" takes, in a run that met
// nodes of other versions beside its own, before it concludes that the file changed: with the
// download's version on 1 node of 3, one turn alone would miss it in about 4 % of runs.
inline constexpr int kConfirmTurnsOnAFarm = 3;

// Before a run says "Done" for a download whose version is exact (or whose probe met another
// version than the bytes on disk): one more probe shows that the server still names that version.
// The bytes may have changed under answers that named it (a file rewritten in place). Another
// version is asked again on new connections, as any request is (`run` counts the answers of the
// download's own version). Empty when the version answered; else the run changed (or its
// validators were found to tell nothing), was interrupted or failed.
std::optional<StrategyOutcome> confirm_version(HttpClient& client, const std::string& url,
                                               const CancelToken& cancel,
                                               TransferProgress& progress, SpeedLimiter& limiter,
                                               RunVersion& run);

}  // namespace tdm
