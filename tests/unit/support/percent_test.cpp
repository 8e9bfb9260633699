/*
 * Covers hex digits and pairs, percent escaping under several sets of kept bytes, and the
 * unescaping of query components. Malformed input is expected to be refused as a whole, while
 * empty input is valid and gives empty output.
 */
#include "support/percent.hpp"

#include <gtest/gtest.h>

namespace morvane::support {
namespace {

TEST(PercentTest, HexDigitsAndPairs) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('F'), 15);
  // Most of these are the direct neighbours of the three digit ranges: '/' and ':' around 0-9, '@'
  // and 'G' around A-F, '`' and 'g' around a-f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hexValue(c), -1) << c;
  EXPECT_EQ(decodeHex("0aFF7f").value_or("refused"), "\x0a\xff\x7f");
  EXPECT_EQ(decodeHex("").value_or("refused"), "");
  EXPECT_FALSE(decodeHex("abc"));  // odd count
  EXPECT_FALSE(decodeHex("0g"));
}

TEST(PercentTest, EscapingKeepsWhatItIsToldTo) {
  struct Case {
    const char* name;
    PercentEscaping how;
    std::string_view text, escaped;
  };
  // In "%41%4g%" the first escape is valid and stays. "%4g" is not, so its percent sign becomes
  // %25 and "4g" passes as ordinary text; the lone final percent sign becomes %25 too.
  const Case cases[] = {
      {"unreserved", {.keep = kUnreservedBytes}, "a-b._~ c/\xC3\xA9", "a-b._~%20c%2F%C3%A9"},
      {"lower digits", {.keep = kUnreservedBytes, .hexCase = HexCase::lower}, "/\xff", "%2f%ff"},
      {"valid escapes kept",
       {.keep = kUnreservedBytes, .keepValidEscapes = true},
       "%41%4g%",
       "%41%254g%25"},
      {"an escape at the very end",
       {.keep = kUnreservedBytes, .keepValidEscapes = true},
       "a%2F",
       "a%2F"},
      {"ascii kept", {.keep = ByteSet::ascii()}, "a b\x7f\x80", "a b\x7f%80"},
  };
  for (const Case& c : cases) {
    // The leading "=" shows that the function appends and keeps what the string already held.
    std::string out = "=";
    appendPercentEscaped(out, c.text, c.how);
    EXPECT_EQ(out, "=" + std::string(c.escaped)) << c.name;
  }
}

TEST(PercentTest, QueryUnescape) {
  struct Case {
    std::string_view component;
    bool ok;
    std::string_view value;
  };
  const Case cases[] = {
      {"plain", true, "plain"}, {"a+b", true, "a b"}, {"%41%2b%2B", true, "A++"},
      {"%e2%82%ac", true, "€"}, {"%", false, ""},     {"%4", false, ""},
      {"a%4g", false, ""},      {"%%41", false, ""},  {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string scratch;
    std::string_view out;
    // out is a view, so scratch is declared beside it and lives until the comparison is done.
    EXPECT_EQ(queryUnescape(c.component, scratch, out), c.ok) << c.component;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.component;
    }
  }
  // Without escapes the component itself comes back, not a copy.
  std::string scratch;
  std::string_view out;
  const std::string_view plain = "no-escapes";
  ASSERT_TRUE(queryUnescape(plain, scratch, out));
  EXPECT_EQ(out.data(), plain.data());
}

}  // namespace
}  // namespace morvane::support
