#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "core/file_util.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/http/single.h"
#include "downloader/transfer/http/write_gather.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

using Kind = SegmentOutcome::Kind;

constexpr std::uint64_t kRewind = 1'048'576;
constexpr int kMaxAttempts = 3;
constexpr int kMaxEndings = 5;

SegmentOutcome failed(std::string message) {
  return {Kind::Failed, std::move(message)};
}

void lower_counter(TransferProgress& progress, std::uint64_t index, std::uint64_t n) {
  auto counters = progress.seg_progress.lock();
  if (index < counters->size()) (*counters)[index] -= std::min((*counters)[index], n);
}

// One source's turn at a segment: requests, retries and re-requests after cut-short answers.
SegmentOutcome source_attempt(const SegmentJob& job, const HttpSource& source,
                              HttpConnection* connection, const std::string& url,
                              const std::filesystem::path& part, const CancelToken& cancel,
                              TransferProgress& progress, SpeedLimiter& limiter) {
  if (!connection) return failed("no se pudo conectar: curl_easy_init failed");
  const std::uint64_t length = job.length();
  int attempts = 0;
  int endings = 0;
  auto pause = [&] { cancel.wait_for(std::chrono::milliseconds(400) * attempts); };

  while (true) {
    if (cancel.fired()) return {Kind::Interrupted, {}};
    const std::uint64_t size = size_of_file(part).value_or(job.done);
    if (size >= length) return {Kind::Done, {}};
    std::uint64_t have = size;

    // Every request of a segment fetches its last fetched mebibyte again.
    const std::uint64_t fresh = have >= kRewind ? have - kRewind : 0;
    if (fresh < have) {
      truncate_existing(part, fresh);
      sub_saturating(progress.received, have - fresh);
      lower_counter(progress, job.index, have - fresh);
      have = fresh;
    }

    UniqueFd file = open_file(part, O_WRONLY | O_APPEND | O_CREAT);
    if (!file) return failed("no se pudo abrir la parte: " + errno_text(errno));

    const std::uint64_t from = job.start + have;
    auto sent = connection->send(
        url, "bytes=" + std::to_string(from) + "-" + std::to_string(job.end), cancel);
    if (!sent) {
      if (connection->cancelled()) return {Kind::Interrupted, {}};
      if (++attempts == kMaxAttempts) {
        return failed("error de red (intento " + std::to_string(attempts) + "/3): " + sent.error());
      }
      pause();
      continue;
    }
    const HttpResponse& response = **sent;
    if (response.local_ip) add_src_ip(progress, *response.local_ip);

    if (response.status == 206) {
      if (auto value = header_text(response, "content-range")) {
        auto offset = parse_content_range(*value);
        if (!offset || *offset != from) {
          connection->finish();
          return {Kind::RangeIgnored, {}};
        }
      }
    } else if (response.status == 200) {
      connection->finish();
      return {Kind::RangeIgnored, {}};
    } else if (response.status == 416) {
      connection->finish();
      return {Kind::Done, {}};
    } else {
      const long status = response.status;
      connection->finish();
      if (++attempts == kMaxAttempts) {
        return failed("el servidor respondió con HTTP " + std::to_string(status) + " (intento " +
                      std::to_string(attempts) + "/3)");
      }
      pause();
      continue;
    }

    // Nothing past the segment's end goes into its part: a server that sends more than the
    // range asked for would otherwise shift every later byte of the merged file.
    std::uint64_t room = length - have;
    bool cut_by_token = false;
    bool full = false;
    std::string write_error;
    WriteGather gather(file.get());
    auto count = [&](std::uint64_t n) {
      if (n == 0) return;
      progress.received.fetch_add(n);
      {
        auto counters = progress.seg_progress.lock();
        if (job.index < counters->size()) (*counters)[job.index] += n;
      }
      if (source.interface_name) add_iface_bytes(progress, *source.interface_name, n);
    };
    BodyEnd end = connection->read_body(
        [&](std::string_view chunk) {
          if (cancel.fired() || !throttle(limiter, chunk.size(), &cancel)) {
            cut_by_token = true;
            return false;
          }
          const bool past_end = chunk.size() > room;
          if (past_end) chunk = chunk.substr(0, room);
          room -= chunk.size();
          std::uint64_t written = 0;
          write_error = gather.add(chunk, written);
          count(written);
          if (!write_error.empty()) return false;
          if (past_end) {
            full = true;
            return false;
          }
          return true;
        },
        [&] {
          if (!write_error.empty()) return;
          std::uint64_t written = 0;
          write_error = gather.flush_if_due(written);
          count(written);
        });
    if (end.kind == BodyEnd::Kind::Ended || end.kind == BodyEnd::Kind::Failed || full) {
      std::uint64_t written = 0;
      std::string error = gather.flush(written);
      count(written);
      if (!error.empty()) return failed("error de escritura: " + error);
    }
    switch (end.kind) {
      case BodyEnd::Kind::Cancelled:
        return {Kind::Interrupted, {}};
      case BodyEnd::Kind::Stopped:
        if (cut_by_token) return {Kind::Interrupted, {}};
        if (!full) return failed("error de escritura: " + write_error);
        break;
      case BodyEnd::Kind::Failed:
        if (cancel.fired()) return {Kind::Interrupted, {}};
        return failed("error de descarga: " + end.error);
      case BodyEnd::Kind::Ended:
        break;
    }
    file.reset();
    if (size_of_file(part).value_or(0) < length && ++endings == kMaxEndings) {
      return failed("el servidor truncó la respuesta repetidamente; no se pudo completar la parte");
    }
  }
}

}  // namespace

HttpConnection* WorkerConnections::get(std::size_t index) {
  if (!connections_[index]) connections_[index] = sources_[index].client->connect();
  return connections_[index].get();
}

SegmentOutcome download_segment(const SegmentJob& job, const HttpSources& sources,
                                const std::string& url, const std::filesystem::path& dest_path,
                                Guarded<std::set<std::size_t>>& failed_sources,
                                const CancelToken& cancel, TransferProgress& progress,
                                SpeedLimiter& limiter, WorkerConnections& connections) {
  const std::size_t count = sources.size();
  const std::filesystem::path part = part_path(dest_path, job.index);
  std::optional<std::string> last_error;
  for (std::size_t tried = 0; tried < count; ++tried) {
    const std::size_t index = (tried + job.index) % count;
    if (failed_sources.lock()->contains(index)) continue;
    SegmentOutcome outcome = source_attempt(job, sources[index], connections.get(index), url, part,
                                            cancel, progress, limiter);
    if (outcome.kind != Kind::Failed) return outcome;
    failed_sources.lock()->insert(index);
    last_error = std::move(outcome.message);
  }
  return failed(last_error.value_or("todas las interfaces fallaron"));
}

}  // namespace tdm
