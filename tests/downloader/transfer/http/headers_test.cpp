/*
 * Runs the HTTP header helpers over literal inputs and compares the results, with no network,
 * clock or shared state, so the tests may run in any order. Most cases sit in tables that pair a
 * text with an optional, where an empty optional means the helper refused the text. Looping tests
 * stream the input into the failure message, since one assertion line serves a whole table.
 */
#include "downloader/transfer/http/headers.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

TEST(HttpHeaders, ParsesContentRangeStart) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"bytes 100-199/1000", 100},
      {"Bytes=100-199/1000", 100},
      {"100-199/1000", 100},
      {"  bytes 0-0/5000000 ", 0},
      {"bytes\t=  7-9/*", 7},
      {"bytes */1000", std::nullopt},
      {"bytes 100/1000", std::nullopt},
      {"bytes x-199/1000", std::nullopt},
      {"bytes +5-9/10", 5},
      {"bytes 99999999999999999999-1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_range(c.value), c.start) << c.value;
}

TEST(HttpHeaders, RecognisesStatusLinesByTheirFormOnly) {
  struct Case {
    std::string_view line;
    std::optional<long> status;
  };
  // The code must have exactly three digits, so 20 and 2000 both fail, and the overlong numbers
  // must not overflow into a plausible status. "HTTP/" is case-sensitive, the reason phrase is
  // optional, and a bare newline ends a line as well as CRLF does.
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", 206},
      {"HTTP/2 200\r\n", 200},
      {"HTTP/1.0 404 Not Found\n", 404},
      {"HTTP/3 103\r\n", 103},
      {"HTTP/x: y\r\n", std::nullopt},
      {"HTTP/ 99999999999999999999999\r\n", std::nullopt},
      {"HTTP/1.1 99999999999999999999999\r\n", std::nullopt},
      {"HTTP/1.1 2000 Big\r\n", std::nullopt},
      {"HTTP/1.1 20\r\n", std::nullopt},
      {"HTTP/1.1: 200\r\n", std::nullopt},
      {"Http/1.1 200 OK\r\n", std::nullopt},
      {"ETag: \"x\"\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
}

TEST(HttpHeaders, ReadsContentRangeTotal) {
  // The total is what follows the last slash, so "a/b/12" gives 12, and a text without a slash is
  // read whole. An absent header passes straight through as an absent total.
  EXPECT_EQ(content_range_total("bytes 0-0/5000000"), 5000000u);
  EXPECT_EQ(content_range_total("bytes 0-0/*"), std::nullopt);
  EXPECT_EQ(content_range_total("42"), 42u);
  EXPECT_EQ(content_range_total("a/b/12"), 12u);
  EXPECT_EQ(content_range_total(std::nullopt), std::nullopt);
}

TEST(HttpHeaders, ParsesUnsignedNumbersStrictly) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+12"), 12u);
  // This is 2^64 - 1, the largest value that fits; the list below holds the number one above it,
  // which must not wrap to 0.
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
  // Nothing is trimmed here, and a plus sign counts only when digits follow it.
  for (std::string_view bad : {"", "+", " 1", "1 ", "-1", "1.0", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(HttpHeaders, NormalizesValidatorsSoWeakAndStrongTagsMatch) {
  EXPECT_EQ(normalize_validator("\"abc\""), "abc");
  EXPECT_EQ(normalize_validator("W/\"abc\""), "abc");
  EXPECT_EQ(normalize_validator("  abc "), "abc");
  // A prefix with no tag behind it leaves an empty string, while the date below keeps its leading
  // W because no slash follows it.
  EXPECT_EQ(normalize_validator("W/"), "");
  EXPECT_EQ(normalize_validator("\" a \""), "a");
  EXPECT_EQ(normalize_validator("Wed, 21 Oct 2015 07:28:00 GMT"), "Wed, 21 Oct 2015 07:28:00 GMT");
}

TEST(HttpHeaders, TreatsUnreadableHeadersAsAbsent) {
  HttpResponse response;
  // The two bytes C3 A9 lie outside ASCII and make the whole etag unreadable, whereas a tab is
  // accepted. Names are stored in lower case and still found as "Content-Range".
  response.headers = {
      {"content-length", "12"}, {"etag", "\"caf\xC3\xA9\""}, {"content-range", "bytes 0-0/\t10"}};
  EXPECT_EQ(content_length(response), 12u);
  EXPECT_EQ(header_text(response, "ETag"), std::nullopt);
  EXPECT_EQ(header_text(response, "Content-Range"), "bytes 0-0/\t10");
  EXPECT_EQ(header_text(response, "last-modified"), std::nullopt);
}

}  // namespace
}  // namespace tdm

namespace tdm {
namespace {

// Dates are read exactly as one of the three forms writes them; anything else names no moment.
TEST(HttpHeaders, ReadsDatesStrictly) {
  constexpr std::int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // The weekday is not checked against the date: 16 November 1994 was a Wednesday, yet "Sun"
  // passes. Second 60 counts as the following midnight, and 257 would become day 1 if cut to eight
  // bits.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Sun Nov 16 08:49:37 1994", kNov6 + 10 * 86400},
      {"Thu, 29 Feb 2024 23:59:60 GMT", 1709251200},  // a leap second
      {"Sun, 257 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 4294967297 Nov 1994 08:49:37 GMT", std::nullopt},  // day 2^32 + 1
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  // The year is passed in so that two-digit years do not depend on the day of the run: 94 would be
  // 2094, 68 years after 2026, so it becomes 1994.
  for (const Case& c : cases) EXPECT_EQ(parse_http_date(c.text, 2026), c.expected) << c.text;
  // Two-digit years: more than 50 years ahead is the latest past year with those digits.
  EXPECT_EQ(parse_http_date("Saturday, 01-Jan-77 00:00:00 GMT", 2026), 220924800);    // 1977
  // 2077 is exactly 50 years after 2027, which is still within the limit; seen from 2026 it is 51
  // and falls back to 1977.
  EXPECT_EQ(parse_http_date("Friday, 01-Jan-77 00:00:00 GMT", 2027), 3376684800);     // 2077
  EXPECT_EQ(parse_http_date("Wednesday, 01-Jan-76 00:00:00 GMT", 2026), 3345062400);  // 2076
  EXPECT_EQ(parse_http_date("Tuesday, 01-Jan-30 00:00:00 GMT", 2026), 1893456000);    // 2030
}

}  // namespace
}  // namespace tdm
