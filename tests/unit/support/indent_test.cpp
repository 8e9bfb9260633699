#include "support/indent.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morvane::support {
namespace {

TEST(IndentTest, TwoSpacesPerLevelEveryTokenKept) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"sub":"u1","aud":["a","b"]})",
       "{\n  \"sub\": \"u1\",\n  \"aud\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
      {R"( { "a" : { } , "b" : [ ] , "c":{"d":[{}]} } )",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": {\n    \"d\": [\n      {}\n    ]\n  }\n}"},
      // Escapes, number spellings, repeated members and order stay as written.
      {R"({"z":1.50E+3,"a":"\u00e9\"\\ ,:{}","z":-0,"t":true,"n":null})",
       "{\n  \"z\": 1.50E+3,\n  \"a\": \"\\u00e9\\\"\\\\ ,:{}\",\n  \"z\": -0,\n  \"t\": true,\n  "
       "\"n\": null\n}"},
      {"42", "42"},
      {"\"text\"", "\"text\""},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    auto out = indentJSON(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out);
    // Round trip: the same elements in the same order.
    EXPECT_EQ(nlohmann::ordered_json::parse(*out), nlohmann::ordered_json::parse(c.in));
  }
  EXPECT_FALSE(indentJSON("{\"a\":1"));
  EXPECT_FALSE(indentJSON("]"));
  EXPECT_FALSE(indentJSON("\"open"));
}

TEST(IndentTest, OutputIsBounded) {
  // "[[1]]" indents to 17 bytes: "[\n  [\n    1\n  ]\n]".
  EXPECT_EQ(indentJSON("[[1]]", 17).value_or("refused"), "[\n  [\n    1\n  ]\n]");
  const auto over = indentJSON("[[1]]", 16);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "indented text longer than 16 bytes");
  // A string longer than the bound, with no line break to stop at.
  EXPECT_FALSE(indentJSON("\"" + std::string(20, 'x') + "\"", 21));

  // 600 KB of nested arrays would indent to about 180 GB: refused at the
  // default bound, having used no more than that.
  const std::size_t depth = 300'000;
  const auto deep = indentJSON(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "indented text longer than 16777216 bytes");
}

}  // namespace
}  // namespace morvane::support
