#include "downloader/transfer/http/engine.h"

#include <fcntl.h>

#include <optional>

#include "core/file_util.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/probe.h"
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

// Whatever the download holds on disk is thrown away: it starts again from byte 0.
void drop_data(const std::filesystem::path& dest_path, std::uint64_t segments,
               TransferProgress& progress) {
  remove_parts(dest_path, segments);
  remove_file(dest_path);
  ProgressCounter(progress).reset(0);
  progress.seg_progress.set({});
}

// One probe and the transfer it chooses. `one_stream`: the validators were found to tell nothing
// in this run, so the file comes as one stream from its first byte, whatever the probe says.
StrategyOutcome probe_and_transfer(const HttpSources& sources, const std::string& url,
                                   const std::filesystem::path& dest_path, std::uint64_t segments,
                                   std::uint64_t connections, const CancelToken& cancel,
                                   TransferProgress& progress, SpeedLimiter& limiter,
                                   bool early_cancel, bool one_stream, RunVersion& run) {
  const HttpSource& first = sources.front();
  const ResourceVersion stored = stored_version(progress);
  const bool data_on_disk =
      progress.received.load() > 0 || size_of_own_file(dest_path).value_or(0) > 0;

  // 1-3. The probe.
  Probe probe;
  if (std::optional<TransferOutcome> ended = send_probe(*first.client, url, cancel, probe)) {
    if (ended->is_interrupted() && early_cancel) discard_files(dest_path, segments, true);
    return *ended;
  }

  // 4-6. Another length is another version; so is any version the server names exactly while the
  // data on disk was kept without one (nothing tells which version it is). The total kept from
  // the run that fetched the data tells another version apart even without validators (the
  // runner leaves it in place until here).
  progress.total.set(probe.total);
  const bool resource_changed =
      (stored.total && probe.total && *stored.total != *probe.total) ||
      (!names_a_version(stored.validators) && names_a_version(probe.validators));
  // Data kept on disk keeps the validators it came under: a probe of another version may come
  // from another node of a farm, and a probe that cannot prove the version changes nothing. The
  // run's requests decide, as they ask on (and the run confirms its version before it ends).
  const bool keeps_data = data_on_disk && !resource_changed && !one_stream;
  run.probe_met_another = keeps_data && names_another_version(stored.validators, probe.validators);
  const bool none_stored = !stored.validators.etag && !stored.validators.last_modified;
  if (!keeps_data || none_stored) store_validators(progress, probe.validators);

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
                              progress, limiter, early_cancel, &run);
  }
  // A resumed request of the stream is still asked with a range when the server has them: it
  // fetches bytes already on disk again, and those tell its version.
  if (!probe.ranges || one_stream) progress.range_fallback.store(true);
  return download_single(first.interface_name, *first.client, url, dest_path, cancel, progress,
                         limiter, probe.ranges, early_cancel, &run);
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
    RunVersion run;
    StrategyOutcome outcome =
        probe_and_transfer(sources, url, dest_path, segments, connections, cancel, progress,
                           limiter, early_cancel, one_stream, run);
    if (outcome.version_untold && !one_stream) {
      one_stream = true;
      continue;
    }
    if (!outcome.resource_changed) return outcome;
    // A change the probe of a resume already met is that resume's finding, not a change under a
    // run: it uses up none of the restarts.
    if (!run.probe_met_another && restarts++ == kRestartsForChanges) return outcome;
    drop_data(dest_path, segments, progress);
  }
}

}  // namespace tdm
