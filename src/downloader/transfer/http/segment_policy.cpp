/*
 * Turns what came back from a ranged request into a decision, in stages that keep different
 * amounts of memory. Classifying a reply keeps none; judging answers of other versions remembers
 * the current row of them and compares it with a count shared by the run; a source's turn keeps
 * two failure counts. Only the step that acts on a verdict about another version sleeps or writes
 * to the transfer's progress.
 */
#include "downloader/transfer/http/segment_policy.h"

#include <algorithm>
#include <random>

#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"

namespace tdm {

RangedAnswer classify_ranged_answer(std::uint64_t asked_from, const RangedReply& reply,
                                    const ResourceVersion& expected, bool validators_untold) {
  const bool another_length = another_complete_length(expected, reply.content_range);
  const bool other_validators = names_another_version(expected.validators, reply.validators);
  switch (reply.status) {
    case 206:
      // Length comes before offset: a 206 of a resource with another size starts the download over
      // instead of falling back to one stream.
      if (another_length) return RangedAnswer::ResourceChanged;
      if (!answer_starts_at(asked_from, reply.content_range)) return RangedAnswer::RangeIgnored;
      if (!other_validators) return RangedAnswer::Accept;
      if (!validators_untold) return RangedAnswer::OtherVersion;
      // Differing validators are told apart here from ones that merely fail to prove the version,
      // since only the latter leave the decision to the bytes.
      return validators_differ(expected.validators, reply.validators)
                 ? RangedAnswer::ChangingValidators
                 : RangedAnswer::CompareBytes;
    case 200:
      // A server that honours If-Range answers a stale one with its whole version: another node
      // of a farm may still have ours.
      return reply.if_range_sent && other_validators && !validators_untold
                 ? RangedAnswer::OtherVersion
                 : RangedAnswer::RangeIgnored;
    case 416:
      // Nothing in the answer to compare: a 416 within the known length is another version.
      if (another_length) return RangedAnswer::ResourceChanged;
      if (!other_validators) return RangedAnswer::NothingLeft;
      // Once validators are known to tell nothing, asking again could not settle whose end this
      // is.
      return validators_untold ? RangedAnswer::ResourceChanged : RangedAnswer::OtherVersion;
    default:
      return RangedAnswer::Retry;
  }
}

OtherVersions::Next OtherVersions::after(std::optional<std::string> mark) {
  // Taken at the first answer of a row, so that only own-version answers arriving during the row
  // count in its favour.
  if (met_.empty()) own_at_start_ = own_answers();
  met_.push_back(std::move(mark));
  if (met_.size() >= kOtherVersionAnswers) {
    bool repeats = false;
    for (std::size_t i = 0; i < met_.size() && !repeats; ++i) {
      for (std::size_t j = i + 1; j < met_.size() && !repeats; ++j) {
        // Two absent marks compare equal, so the first test keeps them from passing for a repeat.
        repeats = met_[i] && met_[i] == met_[j];
      }
    }
    const bool own_came_elsewhere = own_answers() != own_at_start_;
    met_.clear();
    // Meanwhile the download's version answered another request: a node still has it.
    if (!own_came_elsewhere) return {repeats ? Verdict::Changed : Verdict::Untold, {}};
    // `run_` is not null here: without a run both counts are 0 and the return above was taken.
    run_->beside_others.store(true);
  }
  // The first time at once: on a farm the next connection mostly reaches a node of the download's
  // version. Then growing pauses with some spread, so that the workers asking again at once do
  // not reach the balancer in the same order each time.
  static thread_local std::minstd_rand spread(std::random_device{}());
  // `met_` is empty when the row was just cleared, which counts as a first answer. The third in a
  // row waits 100 to 140 ms, the first 0 to 40.
  const int in_row = std::max<int>(static_cast<int>(met_.size()), 1);
  const std::chrono::milliseconds pause =
      kOtherVersionPause * (in_row - 1) +
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(spread));
  return {Verdict::AskElsewhere, pause};
}

OtherVersions::Verdict after_other_version(OtherVersions& others, const Validators& expected,
                                           const Validators& met, TransferProgress& progress,
                                           SpeedLimiter& limiter, const CancelToken& cancel) {
  const OtherVersions::Next next = others.after(other_version_mark(expected, met));
  if (next.verdict == OtherVersions::Verdict::Untold) progress.validators_untold.store(true);
  if (next.verdict == OtherVersions::Verdict::AskElsewhere) {
    // A cancelled sleep still returns AskElsewhere, so the caller checks the token before asking
    // again.
    limiter.clock().sleep_for(next.pause, &cancel);
  }
  return next.verdict;
}

// Neither count is reset by another outcome: two failed requests and four cut-short answers, in
// any order, still keep the source.
NextStep SourceTurn::after(const SegmentRequest& request) {
  using End = SegmentRequest::End;
  using Action = NextStep::Action;
  const std::string attempt = "(intento " + std::to_string(kFailedRequestsPerSource) + "/" +
                              std::to_string(kFailedRequestsPerSource) + ")";
  switch (request.end) {
    case End::Complete:
      return {Action::Finish, {}, {}};
    case End::Interrupted:
      return {Action::Stop, {}, {}};
    case End::RangeIgnored:
      return {Action::FallBack, {}, {}};
    case End::Changed:
      return {Action::StartOver, {}, {}};
    case End::Untold:
      return {Action::VersionUntold, {}, {}};
    // Charged to neither budget.
    case End::LocalBytes:
    case End::OtherVersion:
      return {Action::AskAgain, {}, {}};
    case End::CutShort:
      if (++cut_short_ == kCutShortAnswersPerSource) {
        return {Action::DropSource,
                {},
                "el servidor truncó la respuesta repetidamente; no se pudo completar la parte"};
      }
      return {Action::AskAgain, {}, {}};
    case End::NotSent:
    case End::BadStatus:
      if (++failed_requests_ == kFailedRequestsPerSource) {
        if (request.end == End::NotSent) {
          return {Action::DropSource, {}, "error de red " + attempt + ": " + request.error};
        }
        return {Action::DropSource, {}, status_message(request.status) + " " + attempt};
      }
      // Pauses of 400 and 800 ms; the third failure, of either kind, drops the source.
      return {Action::RetryAfterPause, kRetryPause * failed_requests_, {}};
    case End::BodyBroken:
      return {Action::DropSource, {}, std::string(kBodyFailed) + request.error};
    case End::LocalFailure:
      return {Action::DropSource, {}, request.error};
  }
  // Reached only by a value outside the enumeration, as every enumerator returns above.
  return {Action::DropSource, {}, request.error};
}

}  // namespace tdm
