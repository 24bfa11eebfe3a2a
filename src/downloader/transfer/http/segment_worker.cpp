#include <fcntl.h>
#include <unistd.h>

#include "core/file_util.h"
#include "downloader/transfer/http/body_copy.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/segmented.h"
#include "downloader/transfer/http/single.h"
#include "downloader/transfer/http/validators.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

using End = SegmentRequest::End;

SegmentRequest ended(End end, std::string error = {}) {
  return {end, std::move(error), 0, {}};
}

std::string part_changed(const SegmentJob& job) {
  return "la parte " + std::to_string(job.index) + " cambió en el disco durante la descarga";
}

// One request for what segment `job` still lacks, through one source, and its body copied into
// the part file. An answer of the download's own version is counted in `own`, the run's.
SegmentRequest request_segment(const SegmentJob& job, const HttpSource& source,
                               HttpConnection& connection, const std::string& url,
                               const std::filesystem::path& part, const CancelToken& cancel,
                               TransferProgress& progress, SpeedLimiter& limiter,
                               OwnVersionAnswers& own) {
  if (cancel.fired()) return ended(End::Interrupted);
  const std::uint64_t length = job.length();
  ProgressCounter counter(progress, job.index, source.interface_name);
  // The part holds at least what this run counted into it. One that shrank or went away was
  // changed by something else: appending where the count says would shift every later byte.
  std::uint64_t have = size_of_own_file(part).value_or(0);
  if (have < counter.segment_bytes()) return ended(End::LocalFailure, part_changed(job));
  // A complete segment is never requested again.
  if (have >= length) return ended(End::Complete);

  UniqueFd file = open_own_file(part, O_RDWR | O_APPEND | O_CREAT);
  if (!file) return ended(End::LocalFailure, "no se pudo abrir la parte: " + errno_text(errno));
  if (size_of_open_file(file.get()) != have) return ended(End::LocalFailure, part_changed(job));
  // Every request of a segment fetches its last fetched mebibyte again, compared with the disk.
  const Refetch refetch = refetch_tail(file.get(), have);
  const std::string& fetched_again = refetch.bytes;

  // Only ranges of the version the probe saw: a server that has another one answers 200.
  const ResourceVersion expected = stored_version(progress);
  const std::uint64_t from = job.start + refetch.from;
  const std::optional<std::string> if_range = if_range_value(expected.validators);
  auto sent = connection.send(url, "bytes=" + std::to_string(from) + "-" + std::to_string(job.end),
                              cancel, if_range);
  if (!sent) {
    if (connection.cancelled()) return ended(End::Interrupted);
    return ended(End::NotSent, sent.error());
  }
  const HttpResponse& response = **sent;
  if (response.local_ip) add_src_ip(progress, *response.local_ip);

  const RangedReply reply{response.status, header_text(response, "content-range"),
                          response_validators(response), if_range.has_value()};
  // The bytes fetched again must equal those on disk. Under the download's own version a
  // difference means the disk does not hold the server's bytes; under validators that tell
  // nothing it means another version.
  const std::string_view expected_head = fetched_again;
  bool version_in_doubt = !names_a_version(expected.validators);
  switch (classify_ranged_answer(from, reply, expected, progress.validators_untold.load())) {
    case RangedAnswer::Accept:
      own.came();
      break;
    case RangedAnswer::ChangingValidators:
      // Another version for a part, whatever its bytes: only one stream can take such answers.
      connection.finish();
      return ended(End::Untold);
    case RangedAnswer::CompareBytes:
      if (fetched_again.empty()) {
        connection.finish();
        return ended(End::Untold);
      }
      version_in_doubt = true;
      break;
    case RangedAnswer::OtherVersion: {
      connection.finish();
      SegmentRequest other = ended(End::OtherVersion);
      other.met = reply.validators;
      return other;
    }
    case RangedAnswer::ResourceChanged:
      connection.finish();
      return ended(End::Changed);
    case RangedAnswer::NothingLeft:
      own.came();
      connection.finish();
      return ended(End::Complete);
    case RangedAnswer::RangeIgnored:
      connection.finish();
      return ended(End::RangeIgnored);
    case RangedAnswer::Retry: {
      SegmentRequest bad = ended(End::BadStatus);
      bad.status = response.status;
      connection.finish();
      return bad;
    }
  }

  // Taken: the tail it fetches again leaves the part.
  if (!cut_back(file.get(), have, refetch, counter)) {
    connection.finish();
    return ended(End::LocalFailure, part_changed(job));
  }
  have = refetch.from;

  BodyCopy copy = copy_body(connection, file.get(), have, length - have, cancel, limiter, counter,
                            expected_head);
  switch (copy.end) {
    case BodyCopy::End::Cancelled:
      return ended(End::Interrupted);
    case BodyCopy::End::OtherBytes:
      connection.finish();
      if (version_in_doubt) return ended(End::Changed);
      // Changed behind the counters (or never the server's): the segment is fetched whole.
      (void)::ftruncate(file.get(), 0);
      counter.rewind(have + copy.written);
      return ended(End::LocalBytes);
    case BodyCopy::End::FileChanged:
      // The part is empty again: the next run fetches the segment whole.
      return ended(End::LocalFailure, part_changed(job));
    case BodyCopy::End::WriteFailed:
      return ended(End::LocalFailure, std::string(kWriteFailed) + copy.error);
    case BodyCopy::End::BodyFailed:
      // Only a body that broke before its first byte gives the source up. What came before a
      // later break is kept, and the answer counts as cut short (a dropped connection, a
      // restarted server).
      if (copy.written == 0) return ended(End::BodyBroken, copy.error);
      break;
    case BodyCopy::End::Complete:
    case BodyCopy::End::Full:
      break;
  }
  file.reset();
  if (size_of_own_file(part).value_or(0) < length) return ended(End::CutShort);
  return ended(End::Complete);
}

}  // namespace

void WorkerConnections::drop(std::size_t index) {
  connections_[index].reset();
}

Result<HttpConnection*> WorkerConnections::get(std::size_t index) {
  if (!connections_[index]) {
    auto connected = sources_[index].client->connect();
    if (!connected) return Error{connected.error()};
    connections_[index] = std::move(connected).value();
  }
  return connections_[index].get();
}

SegmentOutcome download_segment(const SegmentJob& job, const HttpSources& sources,
                                const std::string& url, const std::filesystem::path& dest_path,
                                Guarded<std::set<std::size_t>>& failed_sources,
                                const CancelToken& cancel, TransferProgress& progress,
                                SpeedLimiter& limiter, WorkerConnections& connections,
                                OwnVersionAnswers& own) {
  using Action = NextStep::Action;
  const std::size_t count = sources.size();
  const std::filesystem::path part = part_path(dest_path, job.index);
  std::optional<std::string> last_error;
  OtherVersions others(&own);
  // Sources in turn, from this segment's own; each may retry and re-request within its budget.
  for (std::size_t tried = 0; tried < count; ++tried) {
    const std::size_t index = (tried + job.index) % count;
    if (failed_sources.lock()->contains(index)) continue;
    auto connection = connections.get(index);
    SourceTurn turn;
    NextStep step;
    do {
      SegmentRequest request =
          connection
              ? request_segment(job, sources[index], **connection, url, part, cancel, progress,
                                limiter, own)
              : ended(End::LocalFailure, connection.error_with_prefix(kConnectFailed).message);
      if (request.end == End::OtherVersion) {
        if (after_other_version(others, stored_validators(progress), request.met, progress, limiter,
                                cancel) == OtherVersions::Verdict::Changed) {
          return {SegmentOutcome::Kind::ResourceChanged, {}};
        }
        // Asked again on a new connection, which a balancer hands to another node.
        connections.drop(index);
        connection = connections.get(index);
      } else if (request.end != End::NotSent && request.end != End::BadStatus) {
        others.clear();
      }
      step = turn.after(request);
      switch (step.action) {
        case Action::Finish:
          return {SegmentOutcome::Kind::Done, {}};
        case Action::Stop:
          return {SegmentOutcome::Kind::Interrupted, {}};
        case Action::FallBack:
          return {SegmentOutcome::Kind::RangeIgnored, {}};
        case Action::StartOver:
          return {SegmentOutcome::Kind::ResourceChanged, {}};
        case Action::VersionUntold:
          return {SegmentOutcome::Kind::VersionUntold, {}};
        case Action::RetryAfterPause:
          limiter.clock().sleep_for(step.pause, &cancel);
          break;
        case Action::AskAgain:
        case Action::DropSource:
          break;
      }
    } while (step.action != Action::DropSource);
    failed_sources.lock()->insert(index);
    last_error = std::move(step.message);
  }
  return {SegmentOutcome::Kind::Failed, last_error.value_or("todas las interfaces fallaron")};
}

}  // namespace tdm
