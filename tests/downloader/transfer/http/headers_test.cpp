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
  EXPECT_EQ(content_range_total("bytes 0-0/5000000"), 5000000u);
  EXPECT_EQ(content_range_total("bytes 0-0/*"), std::nullopt);
  EXPECT_EQ(content_range_total("42"), 42u);
  EXPECT_EQ(content_range_total("a/b/12"), 12u);
  EXPECT_EQ(content_range_total(std::nullopt), std::nullopt);
}

TEST(HttpHeaders, ParsesUnsignedNumbersStrictly) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+12"), 12u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad : {"", "+", " 1", "1 ", "-1", "1.0", "18446744073709551616", "0x10"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(HttpHeaders, NormalizesValidatorsSoWeakAndStrongTagsMatch) {
  EXPECT_EQ(normalize_validator("\"abc\""), "abc");
  EXPECT_EQ(normalize_validator("W/\"abc\""), "abc");
  EXPECT_EQ(normalize_validator("  abc "), "abc");
  EXPECT_EQ(normalize_validator("W/"), "");
  EXPECT_EQ(normalize_validator("\" a \""), "a");
  EXPECT_EQ(normalize_validator("Wed, 21 Oct 2015 07:28:00 GMT"), "Wed, 21 Oct 2015 07:28:00 GMT");
}

TEST(HttpHeaders, TreatsUnreadableHeadersAsAbsent) {
  HttpResponse response;
  response.headers = {
      {"content-length", "12"}, {"etag", "\"caf\xC3\xA9\""}, {"content-range", "bytes 0-0/\t10"}};
  EXPECT_EQ(content_length(response), 12u);
  EXPECT_EQ(header_text(response, "ETag"), std::nullopt);
  EXPECT_EQ(header_text(response, "Content-Range"), "bytes 0-0/\t10");
  EXPECT_EQ(header_text(response, "last-modified"), std::nullopt);
}

}  // namespace
}  // namespace tdm
