/*
 * Checks the small text helpers one group at a time: ASCII case, trimming, control bytes, decimal
 * numbers, header lists and fields, tokens, UTF-8 cuts and reason phrases. The rows concentrate on
 * the edges of each rule, such as the bytes next to a range, the largest value that fits and the
 * one after it, and empty input. Bytes of 0x80 and above appear throughout to show that the
 * helpers treat them as plain data and not as letters, blanks or digits.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace morvane::support {
namespace {

TEST(TextTest, CaseFoldingTouchesASCIILettersOnly) {
  EXPECT_EQ(asciiLowered("Content-TYPE: \xC3\x89t\xC3\xA9 [Z@]"),
            "content-type: \xC3\x89t\xC3\xA9 [z@]");
  std::string text = "HTTPS://Issuer.Example";
  lowerASCII(text);
  EXPECT_EQ(text, "https://issuer.example");
  EXPECT_EQ(asciiUpper('a'), 'A');
  // '{' directly follows 'z', so it catches a range that runs one byte too far.
  EXPECT_EQ(asciiUpper('{'), '{');
  EXPECT_EQ(asciiLower('@'), '@');  // the byte before 'A'
  EXPECT_EQ(asciiLower('['), '[');  // and the one after 'Z'

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"ETag", "etag ", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(TextTest, EachTrimTakesItsOwnBytes) {
  using Trim = std::string_view (*)(std::string_view) noexcept;
  struct Case {
    const char* name;
    // noexcept is part of the pointer type since C++17, so a trim function that loses it no longer
    // compiles in this table.
    Trim trim;
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"spaceTab", trimSpaceTab, " \t a b \t ", "a b"},
      {"spaceTab keeps line ends", trimSpaceTab, "\r\n a \r\n", "\r\n a \r\n"},
      {"spaceTab all blank", trimSpaceTab, " \t ", ""},
      {"headerLine", trimHeaderLine, " \tName: v \t\r\n", "Name: v"},
      {"headerLine keeps a leading line end", trimHeaderLine, "\r\nv", "\r\nv"},
      {"JSONSpace", trimJSONSpace, "\r\n\t {} \n", "{}"},
      {"JSONSpace keeps VT and FF", trimJSONSpace, "\v{}\f", "\v{}\f"},
      {"ASCIISpace", trimASCIISpace, "\v\f\r\n\t 42 \f", "42"},
      {"ASCIISpace keeps NUL and NBSP", trimASCIISpace, std::string_view("\0 1\xC2\xA0", 5),
       std::string_view("\0 1\xC2\xA0", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.text), c.trimmed) << c.name;
  // Trimming stops at the first byte from the end that isn't in the set. In "\r\n" the newline
  // isn't named, so it also shields the '\r' before it.
  EXPECT_EQ(trimEndOf(" a \t\r\r", " \t\r"), " a") << "the start stays";
  EXPECT_EQ(trimEndOf("\r\n", " \t\r"), "\r\n") << "only the bytes named go";
  EXPECT_EQ(trimEndOf(" \t", " \t"), "");
}

TEST(TextTest, ControlBytes) {
  // The counter is an int because a char can't reach 256. Where char is signed, bytes from 0x80 up
  // turn negative in the cast, and a bare "less than 0x20" test would wrongly call them control
  // bytes.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(isControl(static_cast<char>(c)), c < 0x20 || c == 0x7F) << c;
  }
  EXPECT_FALSE(hasControl("https://issuer.example/a b\xC2\x85"));  // NEL is not a byte of C0
  EXPECT_TRUE(hasControl(std::string_view("a\0", 2)));
  EXPECT_TRUE(hasControl("token\x7F"));
}

TEST(TextTest, DecimalNumbers) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // The bound is inclusive: 65535 passes with max 65535 and 65536 does not. The 23-digit row
  // overflows 64 bits well before its last digit, so a check made only at the end would come too
  // late.
  const Case digits[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"7", 5, std::nullopt},  // a last digit above the bound itself
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1.0", UINT64_MAX, std::nullopt},
      {"\xD9\xA1", UINT64_MAX, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : digits) {
    EXPECT_EQ(parseDigits(c.text, c.max), c.value) << c.text;
    // The same rows serve isDigits, which looks at form and ignores size: "65536" with max 65535
    // is all digits although parseDigits refuses it.
    EXPECT_EQ(isDigits(c.text),
              c.text.find_first_not_of("0123456789") == std::string_view::npos && !c.text.empty())
        << c.text;
  }

  struct Signed {
    std::string_view text;
    std::optional<std::int64_t> value;
    // Separates the two kinds of failure: 9223372036854775808 is well formed but one past
    // INT64_MAX and sets the flag, while "1e3" is malformed and leaves it false.
    bool outOfRange;
  };
  const Signed integers[] = {
      {"42", 42, false},
      {"+42", 42, false},
      {"-42", -42, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", std::nullopt, true},
      {"+-1", std::nullopt, false},
      {"+", std::nullopt, false},
      {"", std::nullopt, false},
      {"1e3", std::nullopt, false},
      {" 1", std::nullopt, false},
  };
  for (const Signed& c : integers) {
    bool outOfRange = false;
    EXPECT_EQ(parseInteger(c.text, &outOfRange), c.value) << c.text;
    EXPECT_EQ(outOfRange, c.outOfRange) << c.text;
  }
}

TEST(TextTest, ListTokensAndFieldLookup) {
  struct Case {
    std::string_view list, token;
    bool holds;
  };
  // An element has to match as a whole once the blanks around it are gone, so neither "closed" nor
  // "x-close" holds "close". Case is ignored, and empty elements match nothing here.
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, CLOSE", "close", true},
      {"gzip,\tchunked ", "chunked", true},
      {"closed", "close", false},
      {"x-close, clo se", "close", false},
      {"", "close", false},
      {",,", "close", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasListToken(c.list, c.token), c.holds) << c.list;

  const NameValuePairs fields = {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Empty", ""}};
  EXPECT_EQ(fieldValue(fields, "SET-COOKIE"), "a=1");  // the first of a repeated name
  // A field present with no value and a field that is absent both give empty text, so a caller
  // can't tell them apart from this result.
  EXPECT_EQ(fieldValue(fields, "x-empty"), "");
  EXPECT_EQ(fieldValue(fields, "Location"), "");
}

TEST(TextTest, TokensCutsAndReasons) {
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view notToken : {"", "a b", "a:b", "a\"", "(a)", "\xC3\xA9"})
    EXPECT_FALSE(isToken(notToken)) << notToken;

  struct Cut {
    std::string_view text;
    std::size_t at, cut;
  };
  // A cut inside a character moves back to its first byte: in "a\xC3\xA9z" offset 2 is a
  // continuation byte, so the cut becomes 1. No UTF-8 sequence has more than three continuation
  // bytes, which limits the steps back; in the last row 4 becomes 1 and stops there, although that
  // byte is a continuation byte too.
  const Cut cuts[] = {
      {"abc", 2, 2},
      {"abc", 9, 3},                   // past the end: the end
      {"a\xC3\xA9z", 2, 1},            // inside é: before it
      {"a\xF0\x9F\x98\x80z", 4, 1},    // inside a four-byte sequence: before it
      {"a\xF0\x9F\x98\x80z", 5, 5},    // just after it
      {"\x80\x80\x80\x80\x80", 4, 1},  // stray continuation bytes: three at most
  };
  for (const Cut& c : cuts) EXPECT_EQ(utf8Cut(c.text, c.at), c.cut) << c.text << " " << c.at;

  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  // A code with no known phrase gives empty text, not an error.
  EXPECT_EQ(reasonPhrase(599), "");
}

}  // namespace
}  // namespace morvane::support
