// Segmented transfer: consecutive byte ranges fetched in parallel into part files beside the
// final file, merged in order when all are complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/guarded.h"
#include "core/result.h"
#include "downloader/model/transfer_outcome.h"
#include "downloader/model/transfer_progress.h"
#include "downloader/transfer/http/client.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/source.h"
#include "downloader/transfer/http/strategy_outcome.h"
#include "downloader/transfer/part_files.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

struct SegmentJob {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;   // inclusive
  std::uint64_t done = 0;  // bytes in the part file before the workers start

  std::uint64_t length() const { return end - start + 1; }
};

// How many parts a run cuts a resource of `total` bytes into when `requested` are asked for:
// none smaller than one MiB.
std::uint64_t segments_to_cut(std::uint64_t total, std::uint64_t requested);

// The segments of a total size `total` in `n` parts; the last one takes the remainder.
std::vector<SegmentJob> plan_segments(std::uint64_t total, std::uint64_t n);

struct SegmentOutcome {
  enum class Kind { Done, Interrupted, RangeIgnored, ResourceChanged, VersionUntold, Failed };
  Kind kind = Kind::Done;
  std::string message;
};

// The connections one worker keeps open, one per source, reused from segment to segment.
class WorkerConnections {
 public:
  explicit WorkerConnections(const HttpSources& sources) : sources_(sources) {
    connections_.resize(sources.size());
  }
  Result<HttpConnection*> get(std::size_t index);
  // Closes the connection to source `index`: the next `get` opens a new one.
  void drop(std::size_t index);

 private:
  const HttpSources& sources_;
  std::vector<std::unique_ptr<HttpConnection>> connections_;
};

// Fetches one segment into its part file, moving to the next source when one fails. `own` counts
// the answers of the download's own version to every worker of the run.
SegmentOutcome download_segment(const SegmentJob& job, const HttpSources& sources,
                                const std::string& url, const std::filesystem::path& dest_path,
                                Guarded<std::set<std::size_t>>& failed_sources,
                                const CancelToken& cancel, TransferProgress& progress,
                                SpeedLimiter& limiter, WorkerConnections& connections,
                                OwnVersionAnswers& own);

// Ends with a change (and the part files as they were) as soon as one worker gets an answer of
// another version of the resource, or with an untold version when one gets an answer under
// validators that tell nothing and that nothing on disk may judge: every other worker stops too.
// Complete parts are merged only once the server still names their version. `run`: what the
// run's requests share about the version (none: a run of its own).
StrategyOutcome download_segmented(const HttpSources& sources, const std::string& url,
                                   const std::filesystem::path& dest_path, std::uint64_t total,
                                   std::uint64_t n, std::uint64_t connections,
                                   const CancelToken& cancel, TransferProgress& progress,
                                   SpeedLimiter& limiter, bool early_cancel,
                                   RunVersion* run = nullptr);

// Appends part files 1 to n - 1 in order to part 0, deleting each as soon as it is in, and
// gives part 0 the destination's name when all are in.
TransferOutcome merge_parts(const std::filesystem::path& dest_path, std::uint64_t n,
                            const CancelToken& cancel, bool early_cancel);

// Before a run trusts its parts: a part 0 longer than its segment (`jobs`[0]) was left by a join
// that did not end (a crash, a folder that refused the final name), as nothing else writes past
// a segment. Holding the whole file, it only needs its name: the other parts are leftovers, and
// the run ends here with how the naming went. Otherwise it goes back to its own segment, which it
// starts with, and the run goes on (empty), so that no part is ever appended twice.
std::optional<TransferOutcome> take_up_earlier_join(const std::filesystem::path& dest_path,
                                                    const std::vector<SegmentJob>& jobs,
                                                    const CancelToken& cancel,
                                                    TransferProgress& progress, bool early_cancel);

}  // namespace tdm
