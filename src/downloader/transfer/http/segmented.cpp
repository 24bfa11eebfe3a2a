#include "downloader/transfer/http/segmented.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/file_util.h"
#include "downloader/transfer/http/probe.h"
#include "downloader/transfer/http/single.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

// The first source that no worker gave up.
const HttpSource& working_source(const HttpSources& sources,
                                 const std::set<std::size_t>& failed_sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!failed_sources.contains(i)) return sources[i];
  }
  return sources.front();
}

// The server stopped honouring ranges: the whole file comes as one stream instead.
StrategyOutcome fall_back_to_single(const HttpSources& sources,
                                    const std::set<std::size_t>& failed_sources,
                                    const std::string& url, const std::filesystem::path& dest_path,
                                    std::uint64_t n, const CancelToken& cancel,
                                    TransferProgress& progress, SpeedLimiter& limiter,
                                    bool early_cancel, RunVersion& run) {
  progress.range_fallback.store(true);
  remove_parts(dest_path, n);
  ProgressCounter(progress).reset(0);
  progress.iface_bytes.set({});
  const HttpSource& source = working_source(sources, failed_sources);
  StrategyOutcome outcome = download_single(source.interface_name, *source.client, url, dest_path,
                                            cancel, progress, limiter, false, early_cancel, &run);
  {
    // One entry per planned segment, as the view expects.
    auto counters = progress.seg_progress.lock();
    if (counters->size() < n) counters->resize(n, 0);
  }
  return outcome;
}

}  // namespace

std::uint64_t segments_to_cut(std::uint64_t total, std::uint64_t requested) {
  constexpr std::uint64_t kSegmentUnit = 1'048'576;
  return std::min(total / kSegmentUnit, requested);
}

std::vector<SegmentJob> plan_segments(std::uint64_t total, std::uint64_t n) {
  std::vector<SegmentJob> jobs;
  if (n == 0 || total == 0) return jobs;
  const std::uint64_t chunk = total / n;
  jobs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    SegmentJob job;
    job.index = i;
    job.start = i * chunk;
    job.end = i + 1 == n ? total - 1 : (i + 1) * chunk - 1;
    jobs.push_back(job);
  }
  return jobs;
}

StrategyOutcome download_segmented(const HttpSources& sources, const std::string& url,
                                   const std::filesystem::path& dest_path, std::uint64_t total,
                                   std::uint64_t n, std::uint64_t connections,
                                   const CancelToken& cancel, TransferProgress& progress,
                                   SpeedLimiter& limiter, bool early_cancel, RunVersion* shared) {
  RunVersion own_run;
  RunVersion& run = shared ? *shared : own_run;
  std::vector<SegmentJob> jobs = plan_segments(total, n);
  if (auto joined = take_up_earlier_join(dest_path, jobs, cancel, progress, early_cancel)) {
    return *joined;
  }
  // What the last run of this download counted into each part, when the caller knows it: the
  // counters follow the bytes written, so a part of another size was changed by something else
  // since (or under that run, which went on appending after a cut and left bytes out of place).
  const std::vector<std::uint64_t> counted = progress.seg_progress.get();
  std::vector<std::uint64_t> done;
  for (SegmentJob& job : jobs) {
    const std::filesystem::path part = part_path(dest_path, job.index);
    const std::uint64_t size = size_of_own_file(part).value_or(0);
    const bool changed = counted.size() == n && size != counted[job.index];
    if (size > job.length() || (size > 0 && changed)) {
      // Left by another plan, or changed behind the counters: it cannot be trusted.
      remove_file(part);
      job.done = 0;
    } else {
      job.done = size;
    }
    done.push_back(job.done);
  }
  // Counted from the parts kept, so that bytes dropped here or left by another plan never show.
  start_segments(progress, std::move(done));

  Guarded<std::set<std::size_t>> failed_sources;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> range_ignored{false};
  // The workers stop on the run's token, and all of them once one of them finds that the
  // resource changed: nothing more of either version is worth fetching.
  CancelToken stop_workers;
  CancelCallback follow_run(cancel, [stop_workers] { stop_workers.fire(); });
  std::atomic<bool> resource_changed{false};
  std::atomic<bool> version_untold{false};
  std::mutex failure_mutex;
  std::optional<std::string> first_failure;

  // Jobs start in segment order, at most `connections` at once; a failing worker does not
  // stop the others, so every segment that can complete does.
  auto worker = [&] {
    WorkerConnections worker_connections(sources);
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      SegmentOutcome outcome =
          download_segment(jobs[i], sources, url, dest_path, failed_sources, stop_workers, progress,
                           limiter, worker_connections, run.own);
      if (outcome.kind == SegmentOutcome::Kind::RangeIgnored) {
        range_ignored.store(true);
      } else if (outcome.kind == SegmentOutcome::Kind::ResourceChanged) {
        resource_changed.store(true);
        stop_workers.fire();
      } else if (outcome.kind == SegmentOutcome::Kind::VersionUntold) {
        version_untold.store(true);
        stop_workers.fire();
      } else if (outcome.kind == SegmentOutcome::Kind::Failed) {
        std::lock_guard lock(failure_mutex);
        if (!first_failure) first_failure = std::move(outcome.message);
      }
    }
  };
  const std::size_t worker_count =
      std::min<std::size_t>(std::max<std::uint64_t>(connections, 1), jobs.size());
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();

  if (cancel.fired()) {
    discard_files(dest_path, n, early_cancel);
    return TransferOutcome::interrupted();
  }
  // A change met anywhere outweighs an untold version met elsewhere.
  if (resource_changed.load()) return StrategyOutcome::changed();
  if (version_untold.load()) return StrategyOutcome::untold();
  if (range_ignored.load()) {
    return fall_back_to_single(sources, failed_sources.get(), url, dest_path, n, cancel, progress,
                               limiter, early_cancel, run);
  }
  if (first_failure) return TransferOutcome::failed(*first_failure);
  // The bytes may have changed under answers that named the version (a file rewritten in place):
  // the parts are joined only once the server still names it.
  if (std::optional<StrategyOutcome> unconfirmed =
          confirm_version(*working_source(sources, failed_sources.get()).client, url, cancel,
                          progress, limiter, run)) {
    if (unconfirmed->is_interrupted()) discard_files(dest_path, n, early_cancel);
    return *unconfirmed;
  }
  return merge_parts(dest_path, n, cancel, early_cancel);
}

}  // namespace tdm
