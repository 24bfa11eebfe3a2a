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
  // Dates a day before their answers: exact.
  const ResourceVersion probed{{"\"v1\"", lm1, true}, 10000};
  const Validators same{"\"v1\"", lm1, true};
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
      // A weak tag names no version exactly: the dates decide.
      {"weak form of the same tag, another date",
       206,
       "bytes 4096-8191/10000",
       {"W/\"v1\"", lm2, true},
       probed,
       RangedAnswer::OtherVersion},
      {"weak form of the same tag, same date",
       206,
       "bytes 4096-8191/10000",
       {"W/\"v1\"", lm1},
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
      // Only answers under the download's own version are written: one that names none may be
      // of any version.
      {"no validators, same length", 206, "bytes 4096-8191/10000", none, probed,
       RangedAnswer::OtherVersion},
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
      // Validators that cannot prove the version still prove another one when they differ.
      {"only a weak tag known of the version, another tag",
       206,
       "bytes 4096-8191/10000",
       {"\"v2\"", std::nullopt},
       {{"W/\"v1\"", std::nullopt}, 10000},
       RangedAnswer::OtherVersion},
      {"only a weak tag known of the version, the same weak tag",
       206,
       "bytes 4096-8191/10000",
       {"W/\"v1\"", std::nullopt},
       {{"W/\"v1\"", std::nullopt}, 10000},
       RangedAnswer::Accept},
      {"only a recent date known of the version, another recent date",
       206,
       "bytes 4096-8191/10000",
       {std::nullopt, lm2},
       {{std::nullopt, lm1}, 10000},
       RangedAnswer::OtherVersion},
      {"only a recent date known of the version, the same date",
       206,
       "bytes 4096-8191/10000",
       {std::nullopt, lm1},
       {{std::nullopt, lm1}, 10000},
       RangedAnswer::Accept},
      {"only a recent date known of the version, no validators",
       206,
       "bytes 4096-8191/10000",
       none,
       {{std::nullopt, lm1}, 10000},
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
    Validators validators;
  };
  const Case cases[] = {
      // A server that honours If-Range answers a stale one with all of its version.
      {"200 of another version to If-Range", 200, std::nullopt, true, false,
       RangedAnswer::OtherVersion, other},
      {"200 of another version, validators tell nothing", 200, std::nullopt, true, true,
       RangedAnswer::RangeIgnored, other},
      // Validators that differ are another version for a part; one stream may judge the bytes.
      {"206 of other validators that tell nothing", 206, "bytes 4096-8191/10000", true, true,
       RangedAnswer::ChangingValidators, other},
      {"206 without validators in a run whose validators tell nothing",
       206,
       "bytes 4096-8191/10000",
       true,
       true,
       RangedAnswer::CompareBytes,
       {}},
      {"416 of other validators that tell nothing", 416, std::nullopt, true, true,
       RangedAnswer::ResourceChanged, other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        classify_ranged_answer(4096, {c.status, c.content_range, c.validators, c.if_range_sent},
                               probed, c.untold),
        c.answer)
        << c.name;
  }
}

// A Last-Modified names its version exactly only when it lies at least a minute before the
// answer's own readable Date: the file may change again within that second. Every date is kept,
// exact or not: one that differs still proves another version.
TEST(ResponseValidators, ADateIsExactOnlyAMinuteBeforeTheAnswersOwnDate) {
  const std::string modified = "Mon, 01 Jan 2024 12:00:00 GMT";
  struct Case {
    const char* name;
    std::optional<std::string> date;
    bool exact;
  };
  const Case cases[] = {
      {"made 30 s later", "Mon, 01 Jan 2024 12:00:30 GMT", false},
      {"made 59 s later", "Mon, 01 Jan 2024 12:00:59 GMT", false},
      {"made the same second", modified, false},
      {"made 60 s later", "Mon, 01 Jan 2024 12:01:00 GMT", true},
      {"made a day later", "Tue, 02 Jan 2024 12:00:00 GMT", true},
      {"the RFC 850 form, 10 s later", "Monday, 01-Jan-24 12:00:10 GMT", false},
      {"the asctime form, 10 s later", "Mon Jan  1 12:00:10 2024", false},
      {"the asctime form, a day later", "Tue Jan  2 12:00:00 2024", true},
      // A server whose clock is behind its files.
      {"made an hour before", "Mon, 01 Jan 2024 11:00:00 GMT", false},
      {"no Date", std::nullopt, false},
      {"an unreadable Date", "yesterday", false},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.status = 206;
    response.headers = {{"etag", "W/\"x\""}, {"last-modified", modified}};
    if (c.date) response.headers.emplace_back("date", *c.date);
    const Validators got = response_validators(response);
    EXPECT_EQ(got.last_modified, modified) << c.name;
    EXPECT_EQ(got.exact_date, c.exact) << c.name;
    EXPECT_EQ(got.etag, "W/\"x\"") << c.name;
    // Kept across runs, a date says whether it was exact; only an exact one goes into If-Range.
    TransferProgress progress;
    store_validators(progress, got);
    const Validators kept = stored_validators(progress);
    EXPECT_EQ(kept.last_modified, modified) << c.name;
    EXPECT_EQ(kept.exact_date, c.exact) << c.name;
    EXPECT_EQ(if_range_value(kept), c.exact ? std::optional<std::string>(modified) : std::nullopt)
        << c.name;
  }
}

// The answers of other versions one request meets in a row: once the budget passes without the
// download's version answering any request of the run, other versions that repeat (one, or
// several, each a node's own) are a change; validators that never repeat, or name no version at
// all, tell nothing. Until then the request is asked again after growing pauses.
TEST(OtherVersionAnswers, OtherVersionsThatRepeatAreAChangeOnesThatNeverRepeatTellNothing) {
  using Verdict = OtherVersions::Verdict;
  auto tag = [](std::string t) { return Validators{"\"" + t + "\"", std::nullopt}; };
  auto date = [](int second, bool exact) {
    return Validators{std::nullopt,
                      "Mon, 01 Jan 2024 00:00:" + std::string(second < 10 ? "0" : "") +
                          std::to_string(second) + " GMT",
                      exact};
  };
  const Validators strong{"\"v1\"", std::nullopt};
  struct Case {
    const char* name;
    std::function<Validators(int)> answer;
    Verdict last;
    // The download's version answers another request of the run after this many answers here.
    std::optional<int> own_elsewhere_after = std::nullopt;
    Validators stored = Validators{"\"v1\"", std::nullopt};
  };
  const Case cases[] = {
      {"one other version", [&](int) { return tag("v2"); }, Verdict::Changed},
      {"two mirrors of the new version, each its own tag",
       [&](int i) { return tag(i % 2 ? "v2-a" : "v2-b"); }, Verdict::Changed},
      {"five mirrors of two other builds",
       [&](int i) { return tag("node" + std::to_string(i % 5)); }, Verdict::Changed},
      {"dates of other builds, each a mirror's own",
       [&](int i) { return date(i % 3 ? 1 : 2, true); }, Verdict::Changed},
      {"one other version while the download's answers another request",
       [&](int) { return tag("v2"); }, Verdict::AskElsewhere, 5},
      {"a tag per answer", [&](int i) { return tag("t" + std::to_string(i)); }, Verdict::Untold},
      {"no validators", [](int) { return Validators{}; }, Verdict::Untold},
      // A weak tag or a recent date that differs proves another version; a weak tag that repeats
      // is one.
      {"another weak tag every time",
       [](int) {
         return Validators{"W/\"w\"", std::nullopt};
       },
       Verdict::Changed, std::nullopt, Validators{"W/\"v\"", std::nullopt}},
      {"a weak tag per answer",
       [](int i) {
         return Validators{"W/\"w" + std::to_string(i) + "\"", std::nullopt};
       },
       Verdict::Untold, std::nullopt, Validators{"W/\"v\"", std::nullopt}},
      // A recent date may be "now", made per answer: it never counts as a repeat.
      {"the same recent date every time", [&](int) { return date(2, false); }, Verdict::Untold,
       std::nullopt, date(1, false)},
      {"the same weak tag, a recent date that moves",
       [&](int i) {
         Validators v = date(i / 3 + 2, false);
         v.etag = "W/\"w\"";
         return v;
       },
       Verdict::Untold, std::nullopt, Validators{"W/\"w\"", date(1, false).last_modified}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnVersionAnswers run;
    OtherVersions others(&run);
    auto after = [&](int i) { return others.after(other_version_mark(c.stored, c.answer(i))); };
    std::chrono::milliseconds spent{0};
    for (int i = 0; i + 1 < kOtherVersionAnswers; ++i) {
      if (c.own_elsewhere_after == i) run.came();
      const OtherVersions::Next next = after(i);
      ASSERT_EQ(next.verdict, Verdict::AskElsewhere);
      EXPECT_GE(next.pause, kOtherVersionPause * i);
      EXPECT_LE(next.pause, kOtherVersionPause * i + 40ms);
      spent += next.pause;
    }
    EXPECT_EQ(after(kOtherVersionAnswers - 1).verdict, c.last);
    // Longer than a second: time for a node of the download's version to answer.
    EXPECT_GT(spent, std::chrono::milliseconds(1000));
  }
  // An answer of the download's own version to the request starts its count again.
  OtherVersions others;
  const auto v2 = other_version_mark(strong, tag("v2"));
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
