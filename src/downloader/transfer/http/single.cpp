#include "downloader/transfer/http/single.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "core/file_util.h"
#include "downloader/transfer/file_end.h"
#include "downloader/transfer/http/body_copy.h"
#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"
#include "downloader/transfer/http/probe.h"
#include "downloader/transfer/http/segment_policy.h"
#include "downloader/transfer/http/validators.h"
#include "downloader/transfer/progress_counter.h"

namespace tdm {
namespace {

// Restarts of one call after complete transfers of the wrong size; one more fails. An answer
// 416 uses up a restart too.
constexpr int kMaxRestarts = 2;

// Attempts that ended without an answer or with a broken body, in a row without taking the file
// further than it had been in this call: the same budget and pauses as a segment's requests on
// one source. An attempt that brought new bytes starts the count again, so a server that keeps
// dropping the connection while the download advances is followed to the end.
class Reconnects {
 public:
  explicit Reconnects(std::uint64_t furthest) : furthest_(furthest) {}
  // After a failed attempt that left the file at `reached` bytes: false when the budget is spent,
  // else the pause before the next attempt (cut short by the token: the caller checks it).
  bool again(std::uint64_t reached, const CancelToken& cancel, SpeedLimiter& limiter) {
    if (reached > furthest_) {
      furthest_ = reached;
      failed_ = 0;
    }
    if (++failed_ >= kFailedRequestsPerSource) return false;
    limiter.clock().sleep_for(kRetryPause * failed_, &cancel);
    return true;
  }

 private:
  std::uint64_t furthest_;
  int failed_ = 0;
};

TransferOutcome interrupted(const std::filesystem::path& dest_path, bool early_cancel) {
  if (early_cancel) remove_file(dest_path);
  return TransferOutcome::interrupted();
}

// A whole-file answer whose validators name another version than the probe saw (the resource
// changed while the download ran): its size and validators are the download's from now on. One
// of the same version gives the size the probe could not tell.
void take_version_of(const HttpResponse& response, TransferProgress& progress) {
  const Validators fresh = response_validators(response);
  if (names_another_version(stored_validators(progress), fresh)) {
    progress.total.set(content_length(response));
    store_validators(progress, fresh);
  } else if (!progress.total.get()) {
    progress.total.set(content_length(response));
  }
}

}  // namespace

void add_src_ip(TransferProgress& progress, std::string_view address) {
  if (address.empty()) return;
  auto ips = progress.src_ips.lock();
  if (std::find(ips->begin(), ips->end(), address) == ips->end()) ips->emplace_back(address);
}

StrategyOutcome download_single(const std::optional<std::string>& interface_name,
                                HttpClient& client, const std::string& url,
                                const std::filesystem::path& dest_path, const CancelToken& cancel,
                                TransferProgress& progress, SpeedLimiter& limiter,
                                bool resume_allowed, bool early_cancel, RunVersion* shared) {
  RunVersion own_run;
  RunVersion& run = shared ? *shared : own_run;
  progress.seg_progress.set({0});
  std::uint64_t existing = resume_allowed ? size_of_own_file(dest_path).value_or(0) : 0;
  progress.seg_progress.set({existing});
  if (interface_name && existing > 0) add_iface_bytes(progress, *interface_name, existing);

  auto connected = client.connect();
  if (!connected) return failure(connected, kConnectFailed);
  std::unique_ptr<HttpConnection> connection = std::move(connected).value();
  ProgressCounter counter(progress, 0, interface_name);
  auto start_over = [&] {
    remove_file(dest_path);
    existing = 0;
    counter.reset(0);
  };

  int restarts = 0;
  Reconnects reconnects(existing);
  OtherVersions others(&run.own);
  while (true) {
    if (cancel.fired()) return interrupted(dest_path, early_cancel);

    // Every resumed attempt fetches the last mebibyte again; those bytes are compared with what
    // comes, and cut from the file only once the answer is taken.
    Refetch refetch{existing, {}};
    if (resume_allowed && existing > 0) {
      UniqueFd held = open_own_file(dest_path, O_RDONLY);
      if (held) {
        refetch = refetch_tail(held.get(), existing);
      } else {
        start_over();  // gone: nothing to resume from
        refetch = {};
      }
    }
    const std::uint64_t from = refetch.from;
    std::optional<std::string> range;
    if (resume_allowed && from > 0) range = "bytes=" + std::to_string(from) + "-";
    // The bytes on disk belong to the version the probe saw: a server with another one answers 200
    // with all of it instead of the rest.
    const ResourceVersion expected = stored_version(progress);
    const std::optional<std::string> if_range =
        range ? if_range_value(expected.validators) : std::nullopt;
    auto sent = connection->send(url, range, cancel, if_range);
    if (!sent) {
      if (connection->cancelled()) return interrupted(dest_path, early_cancel);
      if (!reconnects.again(existing, cancel, limiter)) {
        return failure(sent, no_answer_prefix(*connection));
      }
      continue;
    }
    const HttpResponse& response = **sent;
    if (response.local_ip) add_src_ip(progress, *response.local_ip);

    // A resumed request's answer is judged against the version of the bytes on disk. A server
    // that ignores If-Range sends the rest of its new version: none of it may follow the old
    // version's bytes.
    RangedAnswer answer = RangedAnswer::Accept;
    if (range) {
      const RangedReply reply{response.status, header_text(response, "content-range"),
                              response_validators(response), if_range.has_value()};
      answer = classify_ranged_answer(from, reply, expected, progress.validators_untold.load());
      if (answer == RangedAnswer::OtherVersion) {
        connection->finish();
        if (after_other_version(others, expected.validators, reply.validators, progress, limiter,
                                cancel) == OtherVersions::Verdict::Changed) {
          return StrategyOutcome::changed();
        }
        // Asked again on a new connection, which a balancer hands to another node.
        auto again = client.connect();
        if (!again) return failure(again, kConnectFailed);
        connection = std::move(again).value();
        continue;
      }
      if (answer != RangedAnswer::Retry) others.clear();
      if (answer == RangedAnswer::Accept || answer == RangedAnswer::NothingLeft) run.own.came();
    }

    UniqueFd file;
    std::string_view expected_head;
    // Whether bytes fetched again that differ from the disk mean another version (the validators
    // cannot tell it) rather than a file that does not hold the server's bytes.
    bool version_in_doubt = !names_a_version(expected.validators);
    // Validators that tell nothing: only the bytes this answer shares with the end of the file
    // can judge it, and one stream is judged whole by them.
    const bool judged_by_bytes =
        answer == RangedAnswer::CompareBytes || answer == RangedAnswer::ChangingValidators;
    if (response.status == 206) {
      if (answer == RangedAnswer::ResourceChanged) {
        connection->finish();
        return StrategyOutcome::changed();
      }
      if (answer == RangedAnswer::RangeIgnored || (judged_by_bytes && refetch.bytes.empty())) {
        // The server answers from another place, or nothing tells its version: start over from
        // the first byte (one whole answer is one version).
        connection->finish();
        start_over();
        continue;
      }
      if (judged_by_bytes) version_in_doubt = true;
      file = open_own_file(dest_path, O_WRONLY | O_APPEND | O_CREAT);
      if (!file) {
        const int error = errno;
        connection->finish();
        return TransferOutcome::failed("no se pudo abrir el archivo: " + errno_text(error));
      }
      if (range) expected_head = refetch.bytes;
      if (!cut_back(file.get(), existing, refetch, counter)) {
        connection->finish();
        return TransferOutcome::failed(std::string(kFileChanged));
      }
      existing = from;
      counter.reset(existing);
    } else if (response.status == 416) {
      connection->finish();
      if (cancel.fired()) return TransferOutcome::interrupted();
      if (++restarts >= 2) {
        return TransferOutcome::failed("el archivo local es inválido y no se pudo reanudar");
      }
      start_over();
      continue;
    } else if (response.status == 200) {
      take_version_of(response, progress);
      if (existing > 0) counter.reset(0);
      existing = 0;
      // Appended to like a resumed file, so that the body copy can tell a cut under it.
      file = open_own_file(dest_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
      if (!file) {
        const int error = errno;
        connection->finish();
        return TransferOutcome::failed("no se pudo crear el archivo: " + errno_text(error));
      }
    } else {
      const long status = response.status;
      connection->finish();
      return TransferOutcome::failed(status_message(status));
    }
    const std::uint64_t at = existing;  // where this answer's body goes in the file

    BodyCopy copy = copy_body(*connection, file.get(), at, std::nullopt, cancel, limiter, counter,
                              expected_head);
    switch (copy.end) {
      case BodyCopy::End::Cancelled:
        return interrupted(dest_path, early_cancel);
      case BodyCopy::End::OtherBytes:
        connection->finish();
        if (version_in_doubt) return StrategyOutcome::changed();
        // Under the download's own version the file did not hold the server's bytes (something
        // else wrote into it while it was stopped): it is fetched whole.
        file.reset();
        start_over();
        continue;
      case BodyCopy::End::FileChanged:
        // The file is empty again: the next run fetches it whole.
        return TransferOutcome::failed(std::string(kFileChanged));
      case BodyCopy::End::WriteFailed:
        return TransferOutcome::failed(std::string(kWriteFailed) + copy.error);
      case BodyCopy::End::BodyFailed:
        // A dropped connection, a restarted or silent server: asked again after a pause.
        file.reset();
        if (!reconnects.again(at + copy.written, cancel, limiter)) {
          return TransferOutcome::failed(std::string(kBodyFailed) + copy.error);
        }
        if (resume_allowed) {
          existing = size_of_own_file(dest_path).value_or(0);
        } else {
          start_over();
        }
        continue;
      case BodyCopy::End::Complete:
      case BodyCopy::End::Full:
        break;
    }
    sync_file(file.get());
    file.reset();

    // The file must have the announced size; otherwise the whole transfer is made again.
    const std::optional<std::uint64_t> total = progress.total.get();
    const std::uint64_t size = size_of_own_file(dest_path).value_or(0);
    if (!total || size == *total) {
      std::optional<StrategyOutcome> unconfirmed =
          confirm_version(client, url, cancel, progress, limiter, run);
      // Validators found now to change on every answer confirm nothing, and the file came as one
      // stream: nothing more can judge it.
      if (!unconfirmed || unconfirmed->version_untold) return TransferOutcome::done();
      if (unconfirmed->is_interrupted()) return interrupted(dest_path, early_cancel);
      return *unconfirmed;
    }
    remove_file(dest_path);
    counter.reset(0);
    if (++restarts > kMaxRestarts) {
      return TransferOutcome::failed(
          "el archivo no coincide con el tamaño esperado: " + std::to_string(size) +
          " bytes (se esperaban " + std::to_string(*total) + ")");
    }
    existing = 0;
  }
}

}  // namespace tdm
