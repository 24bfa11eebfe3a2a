/*
 * Holds the writer that appends JSON text directly to a string against the longer way of building
 * a JSON value and dumping it. Both must give the same bytes for strings, numbers, lists and
 * records, ill-formed UTF-8 included, so the dumped text serves as the reference for nearly all
 * the checks.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tdm {
namespace {

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> tags;
  std::optional<bool> flag;
};

}  // namespace

// Sample lies in an unnamed namespace, so this specialization belongs to a type of this source
// file alone and does not clash with a Sample declared the same way in another.
template <>
struct RecordFields<Sample> {
  static constexpr auto list = std::make_tuple(
      required_field("name", &Sample::name), required_field("count", &Sample::count),
      optional_field("limit", &Sample::limit), optional_field("tags", &Sample::tags),
      optional_field("flag", &Sample::flag));
};

namespace {

std::string written(const auto& value) {
  // append_json adds to what the string already holds, so each value gets a fresh one.
  std::string out;
  append_json(out, value);
  return out;
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Two hex digits, a space and the terminating NUL fill the four bytes exactly. The loop has to
  // go over unsigned char: a negative char would be widened and print as eight digits.
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

// Every text of up to two bytes, and every text of three or four bytes drawn from the bytes
// where escaping and UTF-8 decoding change their minds; each also between other characters, so
// that a bad sequence after good non-ASCII text and a good one before it are covered.
TEST(JsonText, StringsAreByteForByteWhatDumpWrites) {
  const unsigned char edges[] = {0x00, 0x08, 0x1f, 0x20, 0x22, 0x2f, 0x5c, 0x7f, 0x80, 0x8f,
                                 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::vector<std::string> texts{""};
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // The 28 edge bytes give 21,952 texts of three bytes and 614,656 of four. Taking all 256 values
  // would give over four billion of four bytes, too many to run.
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (unsigned char d : edges) {
          texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)});
        }
      }
  int failures = 0;
  for (const std::string& core : texts) {
    for (const std::string& text : {core, "\xC3\xA9 a\t" + core + "z\xE2\x82\xAC"}) {
      const std::string want = dump_compact(OrderedJson(text));
      std::string got;
      append_json_string(got, text);
      // The counter moves only on a mismatch, because && skips it otherwise. After five reports
      // the rest stay silent, but the test has failed by then.
      if (got != want && ++failures <= 5) {
        ADD_FAILURE() << "bytes " << hex(text) << "\n  want " << hex(want) << "\n  got  "
                      << hex(got);
      }
    }
  }
}

TEST(JsonText, ValuesAndRecordsAreWhatDumpWrites) {
  const std::uint64_t numbers[] = {0,  1,          9,
                                   10, 1700000000, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t n : numbers) EXPECT_EQ(written(n), dump_compact(OrderedJson(n)));
  EXPECT_EQ(written(true), "true");
  EXPECT_EQ(written(std::optional<bool>(false)), "false");
  EXPECT_EQ(written(std::optional<std::string>()), "null");
  EXPECT_EQ(written(std::vector<std::uint64_t>{}), "[]");

  // The first record has only defaults. In the second, a limit of 0 must be written as 0 and not
  // as null, and the byte 0xff in a tag is not UTF-8, so it must come out as the dump writes it.
  const Sample samples[] = {
      {},
      {"a\"b\\c\n", std::numeric_limits<std::uint64_t>::max(), 0, {"", "x\x01", "\xff"}, true},
      {"\xE2\x82\xAC", 3, std::nullopt, {"one"}, false},
  };
  for (const Sample& s : samples) EXPECT_EQ(written(s), dump_compact(to_json_value(s)));
  std::vector<Sample> list(std::begin(samples), std::end(samples));
  EXPECT_EQ(written(list), dump_compact(to_json_value(list)));
}

}  // namespace
}  // namespace tdm
