#include "downloader/transfer/http/segment_policy.h"

#include "downloader/transfer/http/headers.h"
#include "downloader/transfer/http/messages.h"

namespace tdm {

RangedAnswer classify_ranged_answer(std::uint64_t asked_from, const RangedReply& reply,
                                    const ResourceVersion& expected) {
  const bool another_length = another_complete_length(expected, reply.content_range);
  const bool other_validators = names_another_version(expected.validators, reply.validators);
  switch (reply.status) {
    case 206:
      if (another_length) return RangedAnswer::ResourceChanged;
      if (!answer_starts_at(asked_from, reply.content_range)) return RangedAnswer::RangeIgnored;
      return other_validators ? RangedAnswer::CompareBytes : RangedAnswer::Accept;
    case 200:
      return RangedAnswer::RangeIgnored;
    case 416:
      // Nothing in the answer to compare: a 416 within the known length is another version.
      return another_length || other_validators ? RangedAnswer::ResourceChanged
                                                : RangedAnswer::NothingLeft;
    default:
      return RangedAnswer::Retry;
  }
}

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
      return {Action::RetryAfterPause, kRetryPause * failed_requests_, {}};
    case End::BodyBroken:
      return {Action::DropSource, {}, std::string(kBodyFailed) + request.error};
    case End::LocalFailure:
      return {Action::DropSource, {}, request.error};
  }
  return {Action::DropSource, {}, request.error};
}

}  // namespace tdm
