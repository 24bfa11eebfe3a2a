/*
 * Drives the strict JSON code through a small record type. Text goes either straight into a Sample
 * with read_json_text, or first into a Json value with parse_json_strict and from there into a
 * Sample with read_json_value; the tests expect the same rules on both routes. They cover what is
 * refused, how errors name their place, how deep nesting may go, and where the parser must match
 * the library's own Json::parse. The last test goes the other way and writes a Sample out.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

namespace tdm {
namespace {

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> tags;
  bool flag = false;
};

}  // namespace

// A specialization must be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before this one and reopened after it. The order of the list matters
// to the writer, which puts out members in this order; the reader takes them in any order.
template <>
struct RecordFields<Sample> {
  static constexpr auto list = std::make_tuple(
      required_field("name", &Sample::name), required_field("count", &Sample::count),
      optional_field("limit", &Sample::limit), optional_field("tags", &Sample::tags),
      optional_field("flag", &Sample::flag));
};

namespace {

TEST(JsonReader, ReadsMembersInAnyOrderAndDefaultsOptionalOnes) {
  auto r = read_json_text<Sample>(" \t\r\n{\"count\": 18446744073709551615, \"name\": \"x\"}\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "x");
  // This is 2^64 - 1, the largest value the field holds. A reader that went through double would
  // round it to 2^64 and lose it.
  EXPECT_EQ(r->count, 18446744073709551615ull);
  EXPECT_FALSE(r->limit);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->flag);
}

TEST(JsonReader, SkipsUnknownKeysWhateverTheirValue) {
  auto r = read_json_text<Sample>(
      R"({"name":"a","extra":{"deep":[1,2,{"x":null}]},"count":1,"more":-3.5})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 1u);
}

TEST(JsonReader, Refusals) {
  using namespace std::string_literals;
  // Entries holding a NUL byte need the s suffix. Built from a plain literal, the string would
  // stop at the NUL: the one with garbage after it would shrink to a valid record and be accepted,
  // and the one that starts with NUL would become empty text and test nothing new.
  const std::string cases[] = {
      R"({"name":"a","count":1,"name":"b"})",         // repeated key
      R"({"name":"a","count":1,"x":{"k":1,"k":2}})",  // repeated key inside a skipped value
      R"({"name":"a","count":1,"x":[{},{"k":1,"k":[]}]})",
      R"({"name":"a","count":1,"x":1,"x":2})",    // repeated unknown key
      R"({"name":"a","count":1} {})",             // second value
      R"({"name":"a","count":1} x)",              // trailing text
      "{\"name\":\"a\",\"count\":1}\0 garbage"s,  // a NUL byte does not end the input
      "\0{\"name\":\"a\",\"count\":1}"s,
      "\xEF\xBB\xBF{\"name\":\"a\",\"count\":1}",      // byte-order mark
      "{\"name\":\"a\",\"count\":1}\f",                // form feed is no JSON white space
      R"({"name":"a"})",                               // required key missing
      R"({"name":"a","count":-1})",                    // sign
      R"({"name":"a","count":3.5})",                   // fraction
      R"({"name":"a","count":1e3})",                   // exponent
      R"({"name":"a","count":"3"})",                   // string for a number
      R"({"name":"a","count":18446744073709551616})",  // does not fit in 64 bits
      R"({"name":"a","count":-0})",                    // negative zero has a sign
      R"({"name":"a","count":01})",                    // leading zero
      R"({"name":"a","count":+1})",
      R"({"name":1,"count":1})",                  // number for a string
      R"({"name":"a","count":null})",             // null in a required field
      R"({"name":"a","count":1,"tags":null})",    // null for a list
      R"({"name":"a","count":1,"tags":[1]})",     // wrong element type
      R"({"name":"a","count":1,"flag":"true"})",  // string for a boolean
      R"({"name":"a","count":1,"flag":tru})",
      R"({"name":"a","count":1,})",  // trailing comma
      R"({"name":"a","count":1,"tags":["x",]})",
      R"({"name" "a","count":1})",       // missing colon
      R"({"name":"a","count":1)",        // unclosed
      R"({"name":"a\q","count":1})",     // unknown escape
      R"({"name":"\ud800","count":1})",  // lone surrogates
      R"({"name":"\udc00x","count":1})",
      R"({"name":"\u12g4","count":1})",
      "{\"name\":\"a\tb\",\"count\":1}",          // raw control character
      "{\"name\":\"\xff\",\"count\":1}",          // not UTF-8
      "{\"name\":\"\xc3\",\"count\":1}",          // cut sequence
      "{\"name\":\"\xed\xa0\x80\",\"count\":1}",  // encoded surrogate
      "{\"na\xffme\":\"a\",\"count\":1}",         // not UTF-8 in a key
      "{\"name\":\"a\",\"count\":1,\xc3\xa9:1}",  // non-ASCII outside a string
      R"(["a",1])",                               // not an object
      "",
      " ",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_json_text<Sample>(text)) << text;
  }
}

TEST(JsonReader, DecodesEscapesAndKeepsUnicode) {
  auto r = read_json_text<Sample>(
      R"({"name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 ñ \u0000","count":0,"tags":["\u0041"]})");
  ASSERT_TRUE(r) << r.error();
  using namespace std::string_literals;
  // The s suffix keeps the final NUL in the expected text, so the comparison also proves that an
  // escaped NUL is stored and does not cut the name short.
  EXPECT_EQ(r->name, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 \xc3\xb1 \0"s);
  EXPECT_EQ(r->tags, std::vector<std::string>{"A"});
}

TEST(JsonReader, ErrorsSayWhereTheyLie) {
  using namespace std::string_literals;
  // An error inside a member's value is prefixed with that member's name, while a repeated or
  // missing member of the record itself has no prefix. Offsets count from zero: the record in the
  // last row is 22 bytes long, at offsets 0 to 21, so the NUL after it lies at byte 22.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"a","count":1,"tags":["x",2]})", "field `tags`: invalid type: expected a string"},
      {R"({"name":"a","count":1,"flag":true,"flag":false})", "duplicate field `flag`"},
      {R"({"name":"a","count":true})", "field `count`: invalid type: expected u64"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","count":1,"x":{"k":1,"k":2}})", "field `x`: duplicate field `k`"},
      {"{\"name\":\"a\",\"count\":1}\0"s, "trailing characters at byte 22"},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonReader, SkipsLargeAndDeepUnknownValuesAndStopsAtAnAbsurdDepth) {
  std::string many = R"({"name":"a","count":1,"x":[)";
  // These are 400,000 siblings at one level, so only their number is large; the depth limit must
  // not count them.
  for (int i = 0; i < 400'000; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  EXPECT_TRUE(read_json_text<Sample>(many));

  // The record's own braces are one level. With kMaxJsonDepth - 1 arrays inside, the text reaches
  // the limit exactly and is read; one more array goes past it.
  auto nested = [](std::size_t depth) {
    return R"({"name":"a","count":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  EXPECT_TRUE(read_json_text<Sample>(nested(kMaxJsonDepth - 1)));
  EXPECT_FALSE(read_json_text<Sample>(nested(kMaxJsonDepth)));
  // The brackets are never closed, so the text is refused in any case. What counts is that the
  // call returns: a parser recursing once per bracket without a limit could run out of stack here.
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')));
}

TEST(JsonReader, ParsedValuesAreReadByTheSameRules) {
  auto value = parse_json_strict(R"({"tags":["t"],"count":7,"name":"n","other":{"k":[1.5,-2]}})");
  ASSERT_TRUE(value) << value.error();
  Sample s;
  // Fills an object that already exists and reports only success or failure, unlike
  // read_json_text, which returns the record itself.
  Status read = read_json_value(*value, s);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.count, 7u);
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});

  std::uint64_t number = 0;
  EXPECT_FALSE(read_json_value(Json(-1), number));
  // A value held as floating point is refused even when it is whole, which matches the refusal of
  // 1e3 in text. The unsigned 2 on the next line is accepted.
  EXPECT_FALSE(read_json_value(Json(2.0), number));
  EXPECT_TRUE(read_json_value(Json(2u), number));
  std::optional<std::string> text;
  EXPECT_TRUE(read_json_value(Json(nullptr), text));
  EXPECT_FALSE(text);
  // Apart from null, an optional is read as the type it wraps, so the error speaks of a string and
  // not of an optional.
  EXPECT_EQ(read_json_value(Json::array(), text).error(), "invalid type: expected a string");
}

TEST(JsonParse, BuildsTheSameValueAsTheLibraryAndRefusesRepeatedKeys) {
  // The integers sit at the edges of what 64 bits hold: -9223372036854775808 is the smallest
  // signed value, and the number one below it no longer fits. 1e-400 is too small for a double but
  // still valid, whereas 1e400 in the list of refusals below is too large.
  const char* valid[] = {
      R"( {"a":[1,-2,3.25,-0.5e-3,true,false,null,"x\u00e9y"],"b":{"c":{}},"d":[],"e":""} )",
      "[]",
      "\"solo\"",
      "18446744073709551615",
      "-9223372036854775808",
      "[-9223372036854775809,1e-400,-0,-0.0]",
      "[[[[]]],{\"k\":[{\"k\":1}]}]",
  };
  for (const char* text : valid) {
    auto ours = parse_json_strict(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error();
    EXPECT_EQ(*ours, Json::parse(text)) << text;
  }
  for (const char* text :
       {R"({"a":1,"a":1})", R"([{"a":{"b":1,"b":2}}])", "[1]]", "{}{}", "[1e400]", "-1e400"}) {
    EXPECT_FALSE(parse_json_strict(text)) << text;
  }
}

TEST(JsonReader, RecordReaderAndParserAgreeOnNumbersOutOfRange) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"1e400", false},      {"-1e400", false},
      {"[0,1E+999]", false}, {"{\"k\":2e308}", false},
      {"1e-400", true},      {"1e308", true},
      {"-0.0", true},        {"123456789012345678901234567890", true},
  };
  for (const Case& c : cases) {
    // The number sits under a key that Sample does not declare, so the record reader has to check
    // the range even of a value it skips. Otherwise it would accept a record that the parser
    // refuses.
    const std::string record = R"({"name":"a","count":1,"unknown":)" + c.value + "}";
    auto read = read_json_text<Sample>(record);
    auto parsed = parse_json_strict(record);
    EXPECT_EQ(bool(read), c.valid) << c.value;
    EXPECT_EQ(bool(parsed), c.valid) << c.value;
    // The expectations above do not stop the test, so error() is read only once both results are
    // known to have failed.
    if (!c.valid && !read && !parsed) {
      EXPECT_EQ(read.error(), parsed.error()) << c.value;
      EXPECT_NE(read.error().find("number out of range"), std::string::npos) << read.error();
    }
  }
}

TEST(JsonReader, NullTakesTheDefaultOnlyInOptionalFields) {
  // Null is accepted here because limit is a std::optional. Being listed with optional_field is
  // not enough: tags is listed that way too, and Refusals expects null there to fail.
  auto r = read_json_text<Sample>(R"({"name":"a","count":2,"limit":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->limit);
  auto r2 = read_json_text<Sample>(R"({"name":"a","count":2,"limit":7})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->limit, 7u);
}

TEST(JsonWriter, WritesFieldsInDeclaredOrderWithNulls) {
  Sample s{"é\"\\\x01/", 3, std::nullopt, {"a"}, true};
  EXPECT_EQ(dump_compact(to_json_value(s)),
            "{\"name\":\"é\\\"\\\\\\u0001/\",\"count\":3,\"limit\":null,\"tags\":[\"a\"],"
            "\"flag\":true}");
}

}  // namespace
}  // namespace tdm
