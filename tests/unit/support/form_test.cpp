/*
 * Checks reading, printing and splitting form data. parseForm runs through a parameter table and
 * returns ordered name and value pairs; formatForm prints pairs or a Form as a sorted map, cut at
 * a byte limit. FormReader hands out pairs one by one, pointing into the caller's text where no
 * decoding is needed, so that text has to outlive it. QueryPieces and decodeQueryPair do the
 * splitting and the decoding as separate steps, so that a bad piece can be reported instead of
 * dropped.
 */
#include "support/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::support {
namespace {

// The name becomes part of the test's name through the function at the end of the table, so it has
// to be unique and made of letters, digits or underscores.
struct FormCase {
  std::string name;
  std::string method;
  std::string contentType;
  std::string body;
  std::string query;
  NameValuePairs form;
};

class FormRuleTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormRuleTest, BodyThenQueryThenMultipart) {
  const FormCase& c = GetParam();
  // The pairs are compared as a list, so their order and repeats count. The false says that the
  // body was not too large.
  EXPECT_EQ(parseForm(c.method, c.contentType, c.body, false, c.query), c.form);
}

// Three parts: refresh_token, file and multi. The part with a filename gives no pair. The line
// break before a boundary ends the value, while the one between line1 and line2 belongs to it.
const std::string kMultipart =
    "--XyZ\r\nContent-Disposition: form-data; name=\"refresh_token\"\r\n\r\nr1\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: "
    "text/plain\r\n\r\nskipped\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"multi\"\r\n\r\nline1\r\nline2\r\n"
    "--XyZ--\r\n";

// Urlencoded body pairs come before the query, so a body value wins a first-match lookup;
// multipart pairs come after it. The media type is matched without regard to case. In
// BadPairsSkipped a bad escape, a semicolon and a cut escape each cost just their own pair.
// MultipartTruncated ends 30 bytes into the third part, within its header, and keeps the first
// part's value.
INSTANTIATE_TEST_SUITE_P(
    Rule, FormRuleTest,
    testing::Values(
        FormCase{"PostBodyFirst",
                 "POST",
                 "application/x-www-form-urlencoded",
                 "a=body&b=2",
                 "a=query&c=3",
                 {{"a", "body"}, {"b", "2"}, {"a", "query"}, {"c", "3"}}},
        FormCase{"PutAndPatchToo",
                 "PATCH",
                 "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                 "a=1",
                 "",
                 {{"a", "1"}}},
        FormCase{"GetIgnoresBody",
                 "GET",
                 "application/x-www-form-urlencoded",
                 "a=body",
                 "a=query",
                 {{"a", "query"}}},
        FormCase{"OtherTypeIgnored", "POST", "application/json", "a=body", "b=q", {{"b", "q"}}},
        FormCase{"NoTypeIgnored", "POST", "", "a=body", "", {}},
        FormCase{"Decoding",
                 "POST",
                 "application/x-www-form-urlencoded",
                 "x=a+b%20c%2B&y=&z&=v",
                 "",
                 {{"x", "a b c+"}, {"y", ""}, {"z", ""}, {"", "v"}}},
        // Pairs that do not decode are left out; the rest still counts.
        FormCase{"BadPairsSkipped",
                 "POST",
                 "application/x-www-form-urlencoded",
                 "a=%zz&b=1;c=2&d=ok",
                 "e=%4",
                 {{"d", "ok"}}},
        FormCase{"MultipartAfterQuery",
                 "POST",
                 "multipart/form-data; boundary=XyZ",
                 kMultipart,
                 "q=1",
                 {{"q", "1"}, {"refresh_token", "r1"}, {"multi", "line1\r\nline2"}}},
        FormCase{"MultipartQuotedBoundary",
                 "POST",
                 "multipart/form-data; boundary=\"XyZ\"",
                 kMultipart,
                 "",
                 {{"refresh_token", "r1"}, {"multi", "line1\r\nline2"}}},
        FormCase{
            "MultipartTruncated",
            "POST",
            "multipart/form-data; boundary=XyZ",
            kMultipart.substr(
                0, kMultipart.find("--XyZ\r\nContent-Disposition: form-data; name=\"multi\"") + 30),
            "",
            {{"refresh_token", "r1"}}}),
    [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// With the flag set the body is left out, even though the text here is whole and well formed; the
// query still counts.
TEST(FormRuleTest, TooLargeBodyContributesNothing) {
  EXPECT_EQ(parseForm("POST", "application/x-www-form-urlencoded", "a=1", true, "b=2"),
            (NameValuePairs{{"b", "2"}}));
}

TEST(FormRuleTest, PrintsAsMap) {
  // Names are sorted, while the values of one name keep the order in which they came: c1 before
  // c2.
  EXPECT_EQ(formatForm({{"state", "s\""}, {"code", "c1"}, {"code", "c2"}, {"a", ""}}),
            R"(map["a":[""] "code":["c1" "c2"] "state":["s\""]])");
  EXPECT_EQ(formatForm(NameValuePairs{}), "map[]");
}

// The whole printed text cut as the echo cuts it: at the limit, or before a
// UTF-8 sequence that the limit would split, then the mark.
std::string cutAt(const std::string& whole, std::size_t limit) {
  if (whole.size() <= limit) return whole;
  // The text is longer than limit here, so whole[at] exists. It is the first byte to be dropped;
  // as long as it is a UTF-8 continuation byte (10xxxxxx), the cut moves back towards the start of
  // its character.
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(whole[at]) & 0xC0) == 0x80) --at;
  return whole.substr(0, at) + "... (form cut at " + std::to_string(limit) + " bytes)";
}

// A form echoed in an error is cut; what shows is exactly the beginning of
// the whole text, although only what can reach the cut is kept on the way.
TEST(FormRuleTest, LongFormsPrintCut) {
  constexpr std::size_t kLimit = 64;
  // 2^40 bytes is far beyond these forms, so this limit yields the full text.
  constexpr std::size_t kUncut = std::size_t(1) << 40;
  auto many = [](std::size_t n, auto pair) {
    NameValuePairs form;
    for (std::size_t i = 0; i < n; ++i) form.push_back(pair(i));
    return form;
  };
  struct Case {
    std::string name;
    NameValuePairs form;
  };
  // The first row prints as 5 + 26 + 4 + 26 + 3 = 64 bytes and stays whole; the second has one
  // digit more and is cut. In CharacterAtTheCut 10 opening bytes and 53 x's put the first two-byte
  // character at offsets 63 and 64, so the cut moves back to 63. The numeric names have five
  // digits throughout, so text order is number order.
  const Case cases[] = {
      {"FitsExactly", {{"abcdefghijklmnopqrstuvwxyz", "01234567890123456789012345"}}},
      {"OneByteOver", {{"abcdefghijklmnopqrstuvwxyz", "012345678901234567890123456"}}},
      {"ManyEmptyValues", many(10000, [](std::size_t) { return std::pair("a", ""); })},
      // The smallest names come last: those met first give way to them.
      {"SmallestNamesLast",
       many(3000, [](std::size_t i) { return std::pair(std::to_string(99999 - i), "v"); })},
      {"SmallestNamesFirst",
       many(3000, [](std::size_t i) { return std::pair(std::to_string(10000 + i), "v"); })},
      {"OneHugeValue", {{"b", ""}, {"a", std::string(100000, 'x')}}},
      {"OneHugeName", {{std::string(100000, 'n') + "1", "1"}, {std::string(100000, 'n'), "2"}}},
      {"QuotingGrows", many(100, [](std::size_t) { return std::pair("q", "\x01\"\n"); })},
      // A two-byte character across the limit is left out whole.
      {"CharacterAtTheCut", {{"k", std::string(53, 'x') + "\u00e9\u00e9\u00e9\u00e9"}}},
      {"SpreadValues", many(5000,
                            [](std::size_t i) {
                              // Seven names, a to g, take the values in turn, so those of a are 0,
                              // 7, 14 and so on, gathered from the whole form.
                              return std::pair(std::string(1, static_cast<char>('a' + i % 7)),
                                               std::to_string(i));
                            })},
  };
  for (const Case& c : cases) {
    // The expected text comes from the uncut print of the same form, so this shows that the cut
    // agrees with the print, not that the print itself is right; PrintsAsMap covers that.
    const std::string whole = formatForm(c.form, kUncut);
    EXPECT_EQ(formatForm(c.form, kLimit), cutAt(whole, kLimit)) << c.name;
  }
  EXPECT_EQ(formatForm(cases[0].form, kLimit).size(), kLimit);
  // The limit counts form text and not the mark, so a limit of 0 leaves the mark alone.
  EXPECT_EQ(formatForm(cases[2].form, 0), "... (form cut at 0 bytes)");
  EXPECT_TRUE(formatForm(cases[1].form, kLimit).ends_with("... (form cut at 64 bytes)"));
}

// Read in place: undecoded texts are views into the request's own bytes,
// decoded ones come from the reader; a large form reads through without
// collecting anything.
TEST(FormRuleTest, ReaderReadsInPlace) {
  const std::string body = "plain=value&esc%61ped=a+b";
  FormReader reader(Form{.method = "POST",
                         .contentType = "application/x-www-form-urlencoded",
                         .body = body,
                         .rawQuery = "q=1"});
  std::string_view name, value;
  ASSERT_TRUE(reader.next(name, value));
  EXPECT_EQ(name, "plain");
  // The address is compared and not just the text: "plain=" is 6 bytes long, so an uncopied value
  // must begin at body.data() + 6.
  EXPECT_EQ(value.data(), body.data() + 6);
  ASSERT_TRUE(reader.next(name, value));
  EXPECT_EQ(name, "escaped");
  EXPECT_EQ(value, "a b");
  ASSERT_TRUE(reader.next(name, value));
  EXPECT_EQ(name, "q");
  // Asked twice, as a reader at its end has to stay there.
  EXPECT_FALSE(reader.next(name, value));
  EXPECT_FALSE(reader.next(name, value));

  // 100000 times "a&"; the last "&" starts no further pair.
  std::string tiny;
  for (int i = 0; i < 100000; ++i) tiny += "a&";
  const Form many{
      .method = "POST", .contentType = "application/x-www-form-urlencoded", .body = tiny};
  std::size_t count = 0;
  for (FormReader r(many); r.next(name, value);) ++count;
  EXPECT_EQ(count, 100000u);
  // The 16 bytes end with the opening quote of the third value.
  EXPECT_EQ(formatForm(many, 16), R"(map["a":["" "" "... (form cut at 16 bytes))");
}

// The strict reading: every piece between "&"s, as written, and each
// decoded on its own, so that the caller can name the one that is bad.
TEST(QueryPiecesTest, PiecesAndTheirPairs) {
  struct Case {
    std::string_view text;
    std::vector<std::string> pieces;
  };
  // Empty pieces are passed over, but nothing is decoded or rejected yet, and a semicolon does not
  // split.
  const Case cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&&b&", {"a=1", "b"}},
      {"=x&%zz=1&a;b=2", {"=x", "%zz=1", "a;b=2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    QueryPieces pieces(c.text);
    for (std::string_view piece; pieces.next(piece);) got.emplace_back(piece);
    EXPECT_EQ(got, c.pieces) << c.text;
  }

  struct Pair {
    std::string_view piece;
    bool decodes;
    std::string_view name, value;
  };
  // The first "=" splits and decoding follows, so in the fifth row the later "=" stays in the
  // value, %2B becomes a plus and the bare "+" becomes a space.
  const Pair pairs[] = {
      {"a=1", true, "a", "1"},
      {"a", true, "a", ""},
      {"a=", true, "a", ""},
      {"=1", true, "", "1"},
      {"max%5Fage=a+b%2B=c", true, "max_age", "a b+=c"},
      {"a%zz=1", false, "", ""},
      {"a=%2", false, "", ""},
  };
  // Decoded text may live in these strings, so they are declared outside the loop and outlast name
  // and value.
  std::string nameScratch, valueScratch;
  for (const Pair& p : pairs) {
    std::string_view name, value;
    ASSERT_EQ(decodeQueryPair(p.piece, nameScratch, valueScratch, name, value), p.decodes)
        << p.piece;
    // After a failure there is no pair to compare, so name and value are not read.
    if (!p.decodes) continue;
    EXPECT_EQ(name, p.name) << p.piece;
    EXPECT_EQ(value, p.value) << p.piece;
  }
}

}  // namespace
}  // namespace morvane::support
