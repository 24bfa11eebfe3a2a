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
  const char* cases[] = {
      R"({"name":"a","count":1,"name":"b"})",          // repeated key
      R"({"name":"a","count":1,"x":{"k":1,"k":2}})",   // repeated key inside a skipped value
      R"({"name":"a","count":1} {})",                  // second value
      R"({"name":"a","count":1} x)",                   // trailing text
      R"({"name":"a"})",                               // required key missing
      R"({"name":"a","count":-1})",                    // sign
      R"({"name":"a","count":3.5})",                   // fraction
      R"({"name":"a","count":1e3})",                   // exponent
      R"({"name":"a","count":"3"})",                   // string for a number
      R"({"name":"a","count":18446744073709551616})",  // does not fit in 64 bits
      R"({"name":"a","count":-0})",                    // negative zero has a sign
      R"({"name":1,"count":1})",                       // number for a string
      R"({"name":"a","count":null})",                  // null in a required field
      R"({"name":"a","count":1,"tags":null})",         // null for a list
      R"({"name":"a","count":1,"tags":[1]})",          // wrong element type
      R"({"name":"a","count":1,"flag":"true"})",       // string for a boolean
      R"(["a",1])",                                    // not an object
      "{\"name\":\"\xff\",\"count\":1}",               // not UTF-8
      "",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_json_text<Sample>(text)) << text;
  }
}

TEST(JsonReader, NullTakesTheDefaultOnlyInOptionalFields) {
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
