// What a segment worker makes of each answer and of each request's end, as tables.
#include "downloader/transfer/http/segment_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include <vector>

namespace tdm {
namespace {

using namespace std::chrono_literals;
using End = SegmentRequest::End;
using Action = NextStep::Action;

TEST(RangedAnswers, AreJudgedByStatusAndWhereTheirRangeStarts) {
  struct Case {
    std::uint64_t asked_from;
    long status;
    std::optional<std::string_view> content_range;
    RangedAnswer expected;
  };
  const Case cases[] = {
      {4096, 206, "bytes 4096-8191/10000", RangedAnswer::Accept},
      {4096, 206, "bytes 0-8191/10000", RangedAnswer::RangeIgnored},
      {4096, 206, "bytes */10000", RangedAnswer::RangeIgnored},
      {0, 206, std::nullopt, RangedAnswer::Accept},
      // Without Content-Range only a range from 0 is believed: the body may be the whole file.
      {4096, 206, std::nullopt, RangedAnswer::RangeIgnored},
      {0, 200, std::nullopt, RangedAnswer::RangeIgnored},
      {4096, 200, "bytes 4096-8191/10000", RangedAnswer::RangeIgnored},
      {4096, 416, "bytes */4096", RangedAnswer::NothingLeft},
      {4096, 503, std::nullopt, RangedAnswer::Retry},
      {4096, 404, std::nullopt, RangedAnswer::Retry},
      {4096, 302, std::nullopt, RangedAnswer::Retry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_ranged_answer(c.asked_from, {c.status, c.content_range, {}}, {}), c.expected)
        << c.status << " " << c.content_range.value_or("(none)") << " for " << c.asked_from;
  }
}

TEST(RangedAnswers, AnAnswerOfAnotherVersionIsNeverTaken) {
  const std::string lm1 = "Mon, 01 Jan 2024 00:00:00 GMT", lm2 = "Tue, 02 Jan 2024 00:00:00 GMT";
  const ResourceVersion probed{{"\"v1\"", lm1}, 10000};
  const Validators same{"\"v1\"", lm1};
  const Validators none{};
  struct Case {
    const char* name;
    long status;
    std::optional<std::string_view> content_range;
    Validators validators;
    ResourceVersion expected;
    RangedAnswer answer;
  };
  const Case cases[] = {
      {"same version", 206, "bytes 4096-8191/10000", same, probed, RangedAnswer::Accept},
      {"weak form of the same tag",
       206,
       "bytes 4096-8191/10000",
       {"W/\"v1\"", lm2},
       probed,
       RangedAnswer::Accept},
      // Other validators of the same length: another node of a farm, or a replaced file; never
      // written, the request is asked again elsewhere.
      {"another tag",
       206,
       "bytes 4096-8191/10000",
       {"\"v2\"", lm1},
       probed,
       RangedAnswer::OtherVersion},
      {"no tag, another date",
       206,
       "bytes 4096-8191/10000",
       {std::nullopt, lm2},
       probed,
       RangedAnswer::OtherVersion},
      {"another tag, length unknown to the answer",
       206,
       "bytes 4096-8191/*",
       {"\"v2\"", lm1},
       probed,
       RangedAnswer::OtherVersion},
      {"another tag from another start",
       206,
       "bytes 0-8191/10000",
       {"\"v2\"", lm1},
       probed,
       RangedAnswer::RangeIgnored},
      {"another tag and another length",
       206,
       "bytes 4096-8191/12000",
       {"\"v2\"", lm2},
       probed,
       RangedAnswer::ResourceChanged},
      {"no validators, same length", 206, "bytes 4096-8191/10000", none, probed,
       RangedAnswer::Accept},
      {"no validators, another length", 206, "bytes 4096-8191/12000", none, probed,
       RangedAnswer::ResourceChanged},
      {"same validators, another length", 206, "bytes 4096-8191/9000", same, probed,
       RangedAnswer::ResourceChanged},
      {"another version from another start", 206, "bytes 0-8191/12000", none, probed,
       RangedAnswer::ResourceChanged},
      {"length unknown to the answer", 206, "bytes 4096-8191/*", same, probed,
       RangedAnswer::Accept},
      {"nothing known of the version",
       206,
       "bytes 4096-8191/12000",
       {"\"v2\"", lm2},
       {},
       RangedAnswer::Accept},
      {"nothing left of the same version", 416, "bytes */10000", same, probed,
       RangedAnswer::NothingLeft},
      // A shorter new version has nothing at the asked offset: that is no complete segment.
      {"nothing left of a shorter version", 416, "bytes */3000", none, probed,
       RangedAnswer::ResourceChanged},
      {"416 with another tag",
       416,
       std::nullopt,
       {"\"v2\"", lm1},
       probed,
       RangedAnswer::OtherVersion},
      // The whole new version as one stream is still sound: the fallback takes it over.
      {"200 of another version",
       200,
       std::nullopt,
       {"\"v2\"", lm2},
       probed,
       RangedAnswer::RangeIgnored},
      {"an error status", 503, std::nullopt, {"\"v2\"", lm2}, probed, RangedAnswer::Retry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_ranged_answer(4096, {c.status, c.content_range, c.validators}, c.expected),
              c.answer)
        << c.name;
  }
}

// A request that named its version in If-Range, and a run whose validators were found to change
// from answer to answer.
TEST(RangedAnswers, AStaleIfRangeAndValidatorsThatTellNothing) {
  const ResourceVersion probed{{"\"v1\"", std::nullopt}, 10000};
  const Validators other{"\"v2\"", std::nullopt};
  struct Case {
    const char* name;
    long status;
    std::optional<std::string_view> content_range;
    bool if_range_sent;
    bool untold;
    RangedAnswer answer;
  };
  const Case cases[] = {
      // A server that honours If-Range answers a stale one with all of its version.
      {"200 of another version to If-Range", 200, std::nullopt, true, false,
       RangedAnswer::OtherVersion},
      {"200 of another version, validators tell nothing", 200, std::nullopt, true, true,
       RangedAnswer::RangeIgnored},
      {"206 of other validators that tell nothing", 206, "bytes 4096-8191/10000", true, true,
       RangedAnswer::CompareBytes},
      {"416 of other validators that tell nothing", 416, std::nullopt, true, true,
       RangedAnswer::ResourceChanged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_ranged_answer(4096, {c.status, c.content_range, other, c.if_range_sent},
                                     probed, c.untold),
              c.answer)
        << c.name;
  }
}

// The answers of other versions met in a row: one and the same other version every time is a
// change; several are validators that tell nothing; until the budget is spent the request is asked
// again after growing pauses.
TEST(OtherVersionAnswers, OneOtherVersionEveryTimeIsAChangeSeveralTellNothing) {
  using Verdict = OtherVersions::Verdict;
  const Validators v2{"\"v2\"", std::nullopt};
  struct Case {
    const char* name;
    std::function<Validators(int)> answer;
    Verdict last;
  };
  const Case cases[] = {
      {"one other version", [&](int) { return v2; }, Verdict::Changed},
      {"a tag per answer",
       [](int i) {
         return Validators{"\"t" + std::to_string(i) + "\"", std::nullopt};
       },
       Verdict::Untold},
      {"a date of now, two seconds",
       [](int i) {
         return Validators{std::nullopt, i < 4 ? "Mon, 01 Jan 2024 00:00:01 GMT"
                                               : "Mon, 01 Jan 2024 00:00:02 GMT"};
       },
       Verdict::Untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherVersions others;
    std::chrono::milliseconds spent{0};
    for (int i = 0; i + 1 < kOtherVersionAnswers; ++i) {
      const OtherVersions::Next next = others.after(c.answer(i));
      ASSERT_EQ(next.verdict, Verdict::AskElsewhere);
      EXPECT_GE(next.pause, kOtherVersionPause * i);
      spent += next.pause;
    }
    EXPECT_EQ(others.after(c.answer(kOtherVersionAnswers)).verdict, c.last);
    // Longer than a second: a date of "now" moves on meanwhile.
    EXPECT_GT(spent, std::chrono::milliseconds(1000));
  }
  // An answer of the download's own version starts the count again.
  OtherVersions others;
  for (int i = 0; i + 1 < kOtherVersionAnswers; ++i) others.after(v2);
  others.clear();
  EXPECT_EQ(others.after(v2).verdict, Verdict::AskElsewhere);
}

// A source's turn: the steps taken after a sequence of request ends.
struct Turn {
  const char* name;
  std::vector<SegmentRequest> requests;
  std::vector<Action> actions;
  std::vector<std::chrono::milliseconds> pauses;  // of the RetryAfterPause steps, in order
  std::string last_message;                       // of the final DropSource, when there is one
};

TEST(SourceTurns, RetryWithGrowingPausesThenGiveTheSourceUp) {
  const SegmentRequest not_sent{End::NotSent, "Connection refused", 0};
  const SegmentRequest bad_status{End::BadStatus, {}, 503};
  const SegmentRequest cut{End::CutShort, {}, 0};
  const Turn turns[] = {
      {"two failed sends, then an answer",
       {not_sent, not_sent, {End::Complete, {}, 0}},
       {Action::RetryAfterPause, Action::RetryAfterPause, Action::Finish},
       {400ms, 800ms},
       {}},
      {"three failed sends",
       {not_sent, not_sent, not_sent},
       {Action::RetryAfterPause, Action::RetryAfterPause, Action::DropSource},
       {400ms, 800ms},
       "error de red (intento 3/3): Connection refused"},
      {"sends and statuses share one budget",
       {not_sent, bad_status, bad_status},
       {Action::RetryAfterPause, Action::RetryAfterPause, Action::DropSource},
       {400ms, 800ms},
       "el servidor respondió con HTTP 503 (intento 3/3)"},
      {"five cut-short answers, asked again at once",
       {cut, cut, cut, cut, cut},
       {Action::AskAgain, Action::AskAgain, Action::AskAgain, Action::AskAgain, Action::DropSource},
       {},
       "el servidor truncó la respuesta repetidamente; no se pudo completar la parte"},
      {"cut-short answers do not use up the retries",
       {cut, not_sent, cut, not_sent, cut, cut},
       {Action::AskAgain, Action::RetryAfterPause, Action::AskAgain, Action::RetryAfterPause,
        Action::AskAgain, Action::AskAgain},
       {400ms, 800ms},
       {}},
      {"a body that broke before a byte was kept",
       {{End::BodyBroken, "Recv failure", 0}},
       {Action::DropSource},
       {},
       "error de descarga: Recv failure"},
      {"a part file that cannot be written",
       {{End::LocalFailure, "error de escritura: No space left on device", 0}},
       {Action::DropSource},
       {},
       "error de escritura: No space left on device"},
      {"ranges ignored", {{End::RangeIgnored, {}, 0}}, {Action::FallBack}, {}, {}},
      {"another version after a cut-short answer",
       {cut, {End::Changed, {}, 0}},
       {Action::AskAgain, Action::StartOver},
       {},
       {}},
      {"token fired",
       {not_sent, {End::Interrupted, {}, 0}},
       {Action::RetryAfterPause, Action::Stop},
       {400ms},
       {}},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    SourceTurn turn;
    std::vector<Action> actions;
    std::vector<std::chrono::milliseconds> pauses;
    std::string message;
    for (const SegmentRequest& request : t.requests) {
      NextStep step = turn.after(request);
      actions.push_back(step.action);
      if (step.action == Action::RetryAfterPause) pauses.push_back(step.pause);
      message = step.message;
    }
    EXPECT_EQ(actions, t.actions);
    EXPECT_EQ(pauses, t.pauses);
    EXPECT_EQ(message, t.last_message);
  }
}

}  // namespace
}  // namespace tdm
