#include "downloader/transfer/http/probe.h"

#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"

namespace tdm {

std::optional<TransferOutcome> send_probe(HttpClient& client, const std::string& url,
                                          const CancelToken& cancel, Probe& probe) {
  auto connection = client.connect();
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

std::optional<StrategyOutcome> confirm_version(HttpClient& client, const std::string& url,
                                               const CancelToken& cancel,
                                               TransferProgress& progress, SpeedLimiter& limiter,
                                               RunVersion& run) {
  // Validators found to change on every answer name nothing to confirm.
  if (progress.validators_untold.load()) return std::nullopt;
  const ResourceVersion expected = stored_version(progress);
  if (!run.probe_met_another && !names_a_version(expected.validators)) return std::nullopt;
  OtherVersions others(&run.own);
  // Where the run met nodes of other versions beside its own, this one request may reach only
  // them several times in a row: it gets more turns before it concludes that the file changed,
  // so that a farm part way through an upgrade does not have the whole file fetched again.
  const int turns = run.own.beside_others.load() ? kConfirmTurnsOnAFarm : 1;
  int changed = 0;
  int failed = 0;
  for (;;) {
    Probe probe;
    if (std::optional<TransferOutcome> ended = send_probe(client, url, cancel, probe)) {
      if (ended->is_interrupted() || cancel.fired()) return TransferOutcome::interrupted();
      // The same budget and pauses as any request that got no usable answer.
      if (++failed == kFailedRequestsPerSource) return StrategyOutcome(*ended);
      limiter.clock().sleep_for(kRetryPause * failed, &cancel);
      continue;
    }
    if (expected.total && probe.total && *expected.total != *probe.total) {
      return StrategyOutcome::changed();
    }
    if (!names_another_version(expected.validators, probe.validators)) {
      run.own.came();
      return std::nullopt;
    }
    switch (after_other_version(others, expected.validators, probe.validators, progress, limiter,
                                cancel)) {
      case OtherVersions::Verdict::Changed:
        if (++changed == turns) return StrategyOutcome::changed();
        if (cancel.fired()) return TransferOutcome::interrupted();
        break;
      case OtherVersions::Verdict::Untold:
        return StrategyOutcome::untold();
      case OtherVersions::Verdict::AskElsewhere:
        if (cancel.fired()) return TransferOutcome::interrupted();
        break;
    }
  }
}

}  // namespace tdm
