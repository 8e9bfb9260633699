#include "support/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::support {
namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesLikePercentQ) {
  EXPECT_EQ(quote(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"plain text", R"("plain text")"},
        QuoteCase{R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"}, QuoteCase{"it's", R"("it's")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("nul\0end", 7), R"("nul\x00end")"},
        QuoteCase{"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
        // Bytes that are not UTF-8: a stray continuation byte, a truncated
        // sequence, an overlong slash, an encoded surrogate, past U+10FFFF.
        QuoteCase{"a\x80z", R"("a\x80z")"}, QuoteCase{"\xc3", R"("\xc3")"},
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"}, QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, QuoteCase{"\xff", R"("\xff")"},
        // Printable non-ASCII stays as it is, U+FFFD included when encoded.
        QuoteCase{"héllo wörld", R"("héllo wörld")"}, QuoteCase{"日本語", R"("日本語")"},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Non-printable code points: C1 control, no-break space, soft hyphen,
        // line separator, zero-width joiner, BOM, private use, a plane-1 format
        // character and an unassigned code point.
        QuoteCase{"\xc2\x85", R"("\u0085")"}, QuoteCase{"\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"\xc2\xad", R"("\u00ad")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"\xe2\x80\x8d", R"("\u200d")"}, QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"\xee\x80\x80", R"("\ue000")"}, QuoteCase{"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
        QuoteCase{"\xf0\xb0\x80\x80\xf3\xa0\x80\x81", "\"\xf0\xb0\x80\x80\\U000e0001\""},
        QuoteCase{"\xcd\xb8", R"("\u0378")"}));

TEST(QuoteRuneTest, SingleQuotesEscapeTheApostropheOnly) {
  EXPECT_EQ(quoteRune(U'x'), "'x'");
  EXPECT_EQ(quoteRune(U'\''), R"('\'')");
  EXPECT_EQ(quoteRune(U'"'), R"('"')");
  EXPECT_EQ(quoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(quoteRune(U'é'), "'é'");
  EXPECT_EQ(quoteChar("\xfe"), R"('\xfe')");
}

TEST(QuoteListTest, QuotedAndPlainLists) {
  const std::vector<std::string> items = {"RS256", "a b", "q\""};
  EXPECT_EQ(quoteList(items), R"(["RS256" "a b" "q\""])");
  EXPECT_EQ(plainList(items), R"([RS256 a b q"])");
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(plainList({}), "[]");
}

TEST(QuoteTest, LongInputIsQuotedWhole) {
  std::string input(1 << 20, 'a');
  input[12345] = '\x01';
  const std::string quoted = quote(input);
  EXPECT_EQ(quoted.size(), input.size() + 2 + 3);
  EXPECT_EQ(quoted.substr(12346, 4), "\\x01");
}

TEST(BodyExcerptTest, WholeUpToTheBoundThenACutPrefix) {
  struct Case {
    std::string name;
    std::string body;
    std::size_t max;
    std::string excerpt;
  };
  const Case cases[] = {
      {"Short", "not found", 16, "not found"},
      {"ExactlyTheBound", "0123456789", 10, "0123456789"},
      {"OneOver", "0123456789a", 10, "0123456789... (11 bytes)"},
      // "é" is two bytes; the cut falls between them, so both go.
      {"NoHalfCharacter", "012345678\xc3\xa9", 10, "012345678... (11 bytes)"},
      // A four-byte character cut after its third byte goes whole.
      {"NoThreeQuarters", "0123456\xf0\x9f\x98\x80z", 10, "0123456... (12 bytes)"},
      // Bytes that are not UTF-8 are cut where the bound falls, within three.
      {"ContinuationRun", "0123\x80\x80\x80\x80\x80\x80\x80", 10, "0123\x80\x80\x80... (11 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyExcerpt(c.body, c.max), c.excerpt) << c.name;
  const std::string megabytes(8 << 20, 'x');
  const std::string cut = bodyExcerpt(megabytes);
  EXPECT_EQ(cut, std::string(kMaxBodyExcerpt, 'x') + "... (8388608 bytes)");
}

// A value from outside is quoted whole up to the bound; past it, its first
// bytes quoted (escapes and all) and its length after the closing quote.
TEST(QuoteExcerptTest, QuotedWholeUpToTheBoundThenACutPrefix) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string quoted;
  };
  const Case cases[] = {
      {"Short", "S1", 10, R"("S1")"},
      {"ExactlyTheBound", "0123456789", 10, R"("0123456789")"},
      {"OneOver", "0123456789a", 10, R"("0123456789"... (11 bytes))"},
      {"EscapesKept", "\x01\"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7", 10,
       R"("\x01\"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"... (11 bytes))"},
      {"NoHalfCharacter", "012345678\xc3\xa9", 10, R"("012345678"... (11 bytes))"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteExcerpt(c.text, c.max), c.quoted) << c.name;
  // A megabyte of bytes that quote four times over becomes a few kilobytes.
  const std::string cookie(1 << 20, '\x80');
  const std::string quoted = quoteExcerpt(cookie);
  EXPECT_LT(quoted.size(), 4 * kMaxBodyExcerpt + 32);
  EXPECT_TRUE(quoted.ends_with("\"... (1048576 bytes)")) << quoted.substr(quoted.size() - 40);
}

}  // namespace
}  // namespace morvane::support
