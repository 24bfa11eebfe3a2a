// How a segment worker judges each answer to a ranged request, and what it does after each
// request: ask again, pause and retry, give the source up, or let the whole download fall back
// to one stream. Pure decisions, kept apart from the requests that feed them, but for the one step
// that acts on the verdict about an answer of another version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "downloader/transfer/http/validators.h"
#include "downloader/transfer/speed_limiter.h"

namespace tdm {

// Requests of one segment on one source that may fail (no answer, or an unusable status)
// before the worker gives the source up.
inline constexpr int kFailedRequestsPerSource = 3;
// Answers of one segment on one source that may end before the segment is complete before the
// worker gives the source up.
inline constexpr int kCutShortAnswersPerSource = 5;
// The pause after the n-th failed request is n times this.
inline constexpr std::chrono::milliseconds kRetryPause{400};
// The pause before the n-th request asked again after an answer of another version is n - 1 times
// this (and a little more).
inline constexpr std::chrono::milliseconds kOtherVersionPause{50};

// What an answer to "Range: bytes={asked_from}-{end}" means for the segment.
enum class RangedAnswer {
  Accept,           // its body is the segment's next bytes
  NothingLeft,      // 416: the server has nothing more for the segment
  RangeIgnored,     // the server does not honour the range: the download falls back to one stream
  Retry,            // an unusable status: try again
  ResourceChanged,  // it comes from another version than the bytes on disk: start over
  // Other validators but the same complete length (or a whole answer to a ranged request sent with
  // If-Range): another node of a mirror farm, or a replaced file. None of it is written; the
  // request is asked again elsewhere, and `OtherVersions` judges the answers met.
  OtherVersion,
  // Validators that show no difference but cannot prove the version either, in a run whose
  // validators were found to change from answer to answer: only the bytes the answer shares with
  // the disk can tell.
  CompareBytes,
  // Validators that differ from the download's, in a run that found them to change on every
  // answer of the same bytes (tags or dates made per answer). The answer is another version for
  // parts (a region that matches proves nothing about the others); one stream judges it by the
  // bytes it shares with the end of the file.
  ChangingValidators,
};

// An answer to a ranged request, as far as judging it goes.
struct RangedReply {
  long status = 0;
  std::optional<std::string_view> content_range;  // when present and readable as text
  Validators validators;
  bool if_range_sent = false;  // the request named its version in If-Range
};

// `expected` is the version the probe saw. A 206 or 416 of another version is never taken as it
// is: a server that ignores If-Range sends one once the resource was replaced, and its bytes or
// its end would be mixed with the old version's. Another complete length is always another
// version. `validators_untold`: this run found that the validators change from answer to answer.
RangedAnswer classify_ranged_answer(std::uint64_t asked_from, const RangedReply& reply,
                                    const ResourceVersion& expected,
                                    bool validators_untold = false);

// Answers of the download's own version to any request of a run.
struct OwnVersionAnswers {
  std::atomic<std::uint64_t> count{0};
  // Answers of other versions met in a row by a request ended with its own version answering
  // (that request or another): nodes of other versions stand beside nodes of its own, as on a
  // mirror farm part way through an upgrade.
  std::atomic<bool> beside_others{false};
  void came() { count.fetch_add(1); }
};

// What the requests of one run share about the download's version.
struct RunVersion {
  OwnVersionAnswers own;
  // The probe of a resume met another version than the bytes on disk: the run's requests decide
  // whether the file changed, and the run confirms its version before it says it is done.
  bool probe_met_another = false;
};

// Answers of another version than the bytes on disk met in a row by one request (of a segment, of
// the single stream, or the check before a run says it is done). A balancer in front of mirrors
// hands each new connection to the next node, so the request is asked again on a new connection
// after a short pause, until a node of the download's version answers. When the budget passes
// without the download's version answering this request or any other of the run, the file changed
// if the other versions met repeat (one or several, each a node's own); validators that never
// repeat (a new one on every answer, or none at all) tell nothing.
inline constexpr int kOtherVersionAnswers = 8;

class OtherVersions {
 public:
  enum class Verdict { AskElsewhere, Changed, Untold };
  struct Next {
    Verdict verdict = Verdict::AskElsewhere;
    std::chrono::milliseconds pause{0};  // before asking again
  };
  // `run`: the own-version answers of the run's other requests, when it has any.
  explicit OtherVersions(OwnVersionAnswers* run = nullptr) : run_(run) {}
  // After an answer of another version, told by `mark` (`other_version_mark`; none when nothing
  // in it could name a version again).
  Next after(std::optional<std::string> mark);
  // An answer of the download's own version came to this request: the count starts again.
  void clear() {
    if (!met_.empty() && run_) run_->beside_others.store(true);
    met_.clear();
  }

 private:
  std::uint64_t own_answers() const { return run_ ? run_->count.load() : 0; }

  OwnVersionAnswers* run_;
  std::uint64_t own_at_start_ = 0;               // `run_`'s count when the answers in a row began
  std::vector<std::optional<std::string>> met_;  // the mark of each, in a row
};

// The step every request takes after an answer under `met`, validators that are not those of the
// download's version `expected`: `others` judges it, the run's validators are marked untold when
// they tell nothing, and the pause before the next try is taken (cut short by `cancel`). Returns
// the verdict.
OtherVersions::Verdict after_other_version(OtherVersions& others, const Validators& expected,
                                           const Validators& met, TransferProgress& progress,
                                           SpeedLimiter& limiter, const CancelToken& cancel);

// How one request of a segment ended.
struct SegmentRequest {
  enum class End {
    Complete,      // the part file holds the whole segment, or the server has nothing left
    CutShort,      // the body ended before the segment's end
    NotSent,       // no answer came (`error`: the client's text)
    BadStatus,     // an answer with an unusable `status`
    BodyBroken,    // the body broke off before any byte of it was kept (`error`)
    LocalFailure,  // the part file failed us (`error`: the whole message)
    RangeIgnored,  // the answer did not honour the range
    Changed,       // the answer came from another version of the resource
    OtherVersion,  // an answer of another version, not written (`met`: its validators)
    LocalBytes,    // the bytes on disk were not the server's: the part was emptied, ask again
    Untold,        // validators that tell nothing, and nothing on disk that may judge the answer
    Interrupted,   // the token fired
  };
  End end = End::Complete;
  std::string error;
  long status = 0;
  Validators met;
};

// What the worker does next with its segment.
struct NextStep {
  enum class Action {
    Finish,           // the segment is complete
    Stop,             // the token fired
    FallBack,         // the whole download goes on as one stream
    StartOver,        // the resource changed: every worker stops, the download starts over
    VersionUntold,    // no telling the version: every worker stops, the engine decides
    AskAgain,         // request the rest at once
    RetryAfterPause,  // request again after `pause`
    DropSource,       // give the source up for every worker (`message` says why)
  };
  Action action = Action::Finish;
  std::chrono::milliseconds pause{0};
  std::string message;
};

// One source's turn at a segment: counts its failed requests and cut-short answers, and
// decides after each request.
class SourceTurn {
 public:
  NextStep after(const SegmentRequest& request);

 private:
  int failed_requests_ = 0;
  int cut_short_ = 0;
};

}  // namespace tdm
