#include "downloader/transfer/http/engine.h"

#include <fcntl.h>

#include <optional>

#include "core/file_util.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/http/single.h"
#include "downloader/transfer/http/validators.h"
#include "downloader/transfer/progress_counter.h"
#include "downloader/transfer/record_first.h"

namespace tdm {
namespace {

constexpr std::uint64_t kMinSegmented = 2'097'152;
// Times a run starts over from its probe after a strategy met another version of the resource;
// a change after that fails the run.
constexpr int kRestartsForChanges = 2;

struct Probe {
  std::optional<std::uint64_t> total;
  bool ranges = false;
  Validators validators;
};

// Whatever the download holds on disk is thrown away: it starts again from byte 0.
void drop_data(const std::filesystem::path& dest_path, std::uint64_t segments,
               TransferProgress& progress) {
  remove_parts(dest_path, segments);
  remove_file(dest_path);
  ProgressCounter(progress).reset(0);
  progress.seg_progress.set({});
}

// One probe on a new connection: a small request that tells the size, range support and
// validators. Its body is never read. Empty when `probe` was filled; else how the run ends.
std::optional<TransferOutcome> send_probe(const HttpSource& source, const std::string& url,
                                          const CancelToken& cancel, Probe& probe) {
  auto connection = source.client->connect();
  if (!connection) return failure(connection, kConnectFailed);
  auto sent = (*connection)->send(url, std::string("bytes=0-0"), cancel);
  if (!sent) {
    // A pause or cancel must not wait for a server that never answers.
    if ((*connection)->cancelled()) return TransferOutcome::interrupted();
    return failure(sent, no_answer_prefix(**connection));
  }
  const HttpResponse& response = **sent;
  probe = Probe{};
  probe.validators = response_validators(response);
  switch (response.status) {
    case 200:
      probe.total = content_length(response);
      return std::nullopt;
    case 416:
      probe.ranges = true;
      probe.total = 0;
      return std::nullopt;
    case 206:
      // The length of this answer is that of its range, not of the file: without a complete
      // length in Content-Range the size is unknown, and ranges cannot be cut without it. The
      // whole file is asked for, and its answer tells the size.
      probe.total = content_range_total(header_text(response, "content-range"));
      probe.ranges = probe.total.has_value();
      return std::nullopt;
    default:
      return TransferOutcome::failed(status_message(response.status));
  }
}

// One probe and the transfer it chooses. `one_stream`: the validators were found to tell nothing
// in this run, so the file comes as one stream from its first byte, whatever the probe says.
StrategyOutcome probe_and_transfer(const HttpSources& sources, const std::string& url,
                                   const std::filesystem::path& dest_path, std::uint64_t segments,
                                   std::uint64_t connections, const CancelToken& cancel,
                                   TransferProgress& progress, SpeedLimiter& limiter,
                                   bool early_cancel, bool one_stream) {
  const HttpSource& first = sources.front();
  const ResourceVersion stored = stored_version(progress);
  const bool data_on_disk =
      progress.received.load() > 0 || size_of_own_file(dest_path).value_or(0) > 0;

  // 1-3. The probe. Bytes on disk keep their version: a probe answered by another version of the
  // same length (another node of a mirror farm) is asked again on a new connection, until a node
  // of their version answers or the answers show that the resource changed.
  Probe probe;
  OtherVersions others;
  OtherVersions::Verdict verdict = OtherVersions::Verdict::AskElsewhere;
  for (;;) {
    if (std::optional<TransferOutcome> ended = send_probe(first, url, cancel, probe)) {
      if (ended->is_interrupted() && early_cancel) discard_files(dest_path, segments, true);
      return *ended;
    }
    const bool another_length = stored.total && probe.total && *stored.total != *probe.total;
    if (!data_on_disk || another_length || progress.validators_untold.load() ||
        !names_another_version(stored.validators, probe.validators)) {
      break;
    }
    verdict = after_other_version(others, probe.validators, progress, limiter, cancel);
    if (verdict != OtherVersions::Verdict::AskElsewhere) break;
    if (cancel.fired()) {
      if (early_cancel) discard_files(dest_path, segments, true);
      return TransferOutcome::interrupted();
    }
  }

  // 4-6. Store what the probe found; data fetched under other validators is stale, and so is
  // data kept without any while the server names its versions: nothing tells which one it is.
  // Without validators the size still tells another version apart: the total kept from the run
  // that fetched the data (the runner leaves it in place until here).
  // Validators that change from answer to answer tell no version apart: the bytes fetched again
  // decide then.
  progress.total.set(probe.total);
  const bool resource_changed =
      verdict == OtherVersions::Verdict::Changed ||
      (names_another_version(stored.validators, probe.validators) &&
       !progress.validators_untold.load()) ||
      (!names_a_version(stored.validators) && names_a_version(probe.validators)) ||
      (stored.total && probe.total && *stored.total != *probe.total);
  store_validators(progress, probe.validators);

  // 7. Start again from byte 0 when the resource changed under the data on disk: the part files
  // (counted as received) or, for a single stream, the head of the file at its final name.
  if (resource_changed && data_on_disk) {
    drop_data(dest_path, segments, progress);
  }
  if (one_stream) drop_data(dest_path, segments, progress);

  // What tells the version apart goes on disk before any byte of it, so that data left by a
  // crash is never taken for another version's.
  if (auto unrecorded = record_before_first_write(progress)) return *unrecorded;

  // 8. Choose the strategy.
  if (probe.total && *probe.total == 0) {
    if (cancel.fired()) return TransferOutcome::interrupted();
    progress.seg_progress.set({0});
    UniqueFd file = open_own_file(dest_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return TransferOutcome::failed("no se pudo crear el archivo: " + errno_text(errno));
    return TransferOutcome::done();
  }
  // Bytes kept at the final name and none in parts (a join that ended, in a folder that was moved
  // away and back): the stream goes on from them, fetching only its last mebibyte again, where
  // segments would fetch the whole file anew.
  const bool in_final_file =
      parts_on_disk(dest_path, segments) == 0 && size_of_own_file(dest_path).value_or(0) > 0;
  if (!one_stream && !in_final_file && probe.ranges && probe.total &&
      *probe.total >= kMinSegmented && segments > 1) {
    const std::uint64_t n = segments_to_cut(*probe.total, segments);
    return download_segmented(sources, url, dest_path, *probe.total, n, connections, cancel,
                              progress, limiter, early_cancel);
  }
  // A resumed request of the stream is still asked with a range when the server has them: it
  // fetches bytes already on disk again, and those tell its version.
  if (!probe.ranges || one_stream) progress.range_fallback.store(true);
  return download_single(first.interface_name, *first.client, url, dest_path, cancel, progress,
                         limiter, probe.ranges, early_cancel);
}

}  // namespace

TransferOutcome download_http(const HttpSources& sources, const std::string& url,
                              const std::filesystem::path& dest_path, std::uint64_t segments,
                              std::uint64_t connections, const CancelToken& cancel,
                              TransferProgress& progress, SpeedLimiter& limiter,
                              bool early_cancel) {
  // A strategy that met another version stops before writing any of it; the run drops the old
  // version's data and starts over from its probe. One that met validators that change from
  // answer to answer with nothing on disk to compare an answer with gets the file as one stream:
  // one answer is one version.
  progress.validators_untold.store(false);
  bool one_stream = false;
  for (int restarts = 0;;) {
    StrategyOutcome outcome =
        probe_and_transfer(sources, url, dest_path, segments, connections, cancel, progress,
                           limiter, early_cancel, one_stream);
    if (outcome.version_untold && !one_stream) {
      one_stream = true;
      continue;
    }
    if (!outcome.resource_changed || restarts++ == kRestartsForChanges) return outcome;
    drop_data(dest_path, segments, progress);
  }
}

}  // namespace tdm
