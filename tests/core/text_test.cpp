/*
 * Checks small text helpers against fixed inputs: repairing and validating UTF-8, trimming,
 * percent-decoding and recognising FTP addresses. Some literals are split in two because a hex
 * escape runs on as long as hex digits follow, so a letter such as b or e would be swallowed by
 * it.
 */
#include <gtest/gtest.h>

#include "core/url.h"
#include "core/utf8.h"

namespace tdm {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated three-byte sequence: one U+FFFD
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  eth0 \t\n"), "eth0");
  EXPECT_EQ(trim("\xc2\xa0"
                 "eth0\xe3\x80\x80"),
            "eth0");  // no-break space, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xe2\x80\x8b"
                 "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not white space
}

TEST(PercentDecode, Table) {
  // An escape cut off by the end of the text stays as written. A complete one with non-hex digits,
  // or a result that is not UTF-8, gives no value. The row %+1 catches a number parser that would
  // accept the sign and read 1.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"a%2Fb", "a/b"},      {"end%", "end%"},      {"end%4", "end%4"},
      {"%zz", std::nullopt}, {"%+1", std::nullopt}, {"caf%C3%A9", "caf\xc3\xa9"},
      {"%FF", std::nullopt}, {"a+b", "a+b"},        {"%25", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(IsFtpUrl, SchemeInAnyCaseNothingTrimmed) {
  EXPECT_TRUE(is_ftp_url("ftp://h/f"));
  EXPECT_TRUE(is_ftp_url("FTPS://h/f"));
  EXPECT_FALSE(is_ftp_url(" ftp://h/f"));
  EXPECT_FALSE(is_ftp_url("http://h/ftp://"));
}

}  // namespace
}  // namespace tdm
