/*
 * Runs literal documents through decodeJSONRecord, validateJSON and both forms of parseJSON, and
 * checks the values they give or the errors they report. Most tests are tables in which an empty
 * expected error selects the success branch. Failures there are matched by message prefix, so the
 * tail of a message may change without breaking them. The depth test puts one text through all
 * four calls so that their limits can't drift apart, and the comparison test takes nlohmann's own
 * parse as the reference for both values and errors.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/same_json.hpp"

namespace morvane::support {
namespace {

// Decoding writes into these members through the pointers given to stringField and
// stringListField, so a Record has to outlive both the field array and the decode call.
struct Record {
  std::string issuer;
  std::string jwksURI;
  std::vector<std::string> algs;
};

struct DecodeCase {
  std::string name;
  std::string document;
  std::string issuer;
  std::string jwksURI;
  std::vector<std::string> algs;
  // The four expected values above are compared only when this is empty; what a failed decode
  // leaves in the record is not checked.
  std::string error;  // prefix; empty when decoding succeeds
};

class DecodeRecordTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRecordTest, FillsFieldsOrFails) {
  const DecodeCase& c = GetParam();
  Record r;
  // The array holds addresses inside r, so r is declared first. A document member that matches
  // none of these names, such as "other" in the Plain case, has to be skipped together with
  // everything nested in it, including an inner "issuer".
  const JSONField fields[] = {stringField("issuer", &r.issuer), stringField("jwks_uri", &r.jwksURI),
                              stringListField("algs", &r.algs)};
  auto decoded = decodeJSONRecord(c.document, fields);
  if (c.error.empty()) {
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(r.issuer, c.issuer);
    EXPECT_EQ(r.jwksURI, c.jwksURI);
    EXPECT_EQ(r.algs, c.algs);
  } else {
    // ASSERT ends the test here if decoding succeeded, before error() is asked of a result that
    // has none.
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << decoded.error().message();
  }
}

// An exact name has no priority over a folded one: {"Issuer":"b","issuer":"a"} gives "a" because
// it comes later. In {"issuer":5,} the wrong type is met first, yet the later syntax error is what
// gets reported, so a type error can't end the reading. The NUL case needs its explicit length of
// 16, since a plain literal would end at the NUL; the object takes bytes 0 to 13, which puts the
// NUL at offset 14. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeRecordTest,
    testing::Values(
        DecodeCase{
            "Plain",
            R"({"issuer":"a","jwks_uri":"k","algs":["RS256","x"],"other":{"deep":[1,{"issuer":"no"}]}})",
            "a",
            "k",
            {"RS256", "x"},
            ""},
        DecodeCase{"CaseInsensitiveMatch", R"({"ISSUER":"a","Jwks_Uri":"k"})", "a", "k", {}, ""},
        // The Kelvin sign and the long s fold to k and s.
        DecodeCase{"UnicodeFolding", "{\"jw\xe2\x84\xaa\xc5\xbf_uri\":\"k\"}", "", "k", {}, ""},
        DecodeCase{"LastDuplicateWins", R"({"issuer":"a","Issuer":"b"})", "b", "", {}, ""},
        DecodeCase{
            "ExactThenFoldInDocumentOrder", R"({"Issuer":"b","issuer":"a"})", "a", "", {}, ""},
        DecodeCase{"NullLeavesEmpty", R"({"issuer":null,"algs":null})", "", "", {}, ""},
        DecodeCase{"NullAfterValueEmpties", R"({"issuer":"a","issuer":null})", "", "", {}, ""},
        DecodeCase{"NullElementIsEmptyText", R"({"algs":["a",null]})", "", "", {"a", ""}, ""},
        DecodeCase{"TopLevelNull", "null", "", "", {}, ""},
        DecodeCase{"WhiteSpaceAround", " \n\t{\"issuer\" : \"a\"}\r\n ", "a", "", {}, ""},
        DecodeCase{"HugeIgnoredNumber",
                   R"({"n":123456789012345678901234567890,"issuer":"a"})",
                   "a",
                   "",
                   {},
                   ""},
        DecodeCase{"WrongTypeString",
                   R"({"issuer":5})",
                   "",
                   "",
                   {},
                   R"(cannot unmarshal number into "issuer" of type string)"},
        DecodeCase{"WrongTypeList",
                   R"({"algs":"RS256"})",
                   "",
                   "",
                   {},
                   R"(cannot unmarshal string into "algs" of type list of strings)"},
        DecodeCase{"WrongElement",
                   R"({"algs":["a",1]})",
                   "",
                   "",
                   {},
                   R"(cannot unmarshal number into an element of "algs" of type string)"},
        DecodeCase{"ObjectForString",
                   R"({"issuer":{"a":"b"}})",
                   "",
                   "",
                   {},
                   R"(cannot unmarshal object into "issuer" of type string)"},
        DecodeCase{"TopLevelArray",
                   R"(["issuer"])",
                   "",
                   "",
                   {},
                   "cannot unmarshal array into a value of type object"},
        DecodeCase{"SyntaxWinsOverType", R"({"issuer":5,})", "", "", {}, "parse error"},
        DecodeCase{"TrailingData", R"({"issuer":"a"} x)", "", "", {}, "parse error"},
        DecodeCase{"Html", "<html>", "", "", {}, "parse error at line 1, column 1"},
        DecodeCase{"Empty", "", "", "", {}, "parse error"},
        DecodeCase{"InvalidUTF8", "{\"issuer\":\"\xff\"}", "", "", {}, "parse error"},
        // The reader would stop at the NUL and take the object before it.
        DecodeCase{"NulAfterDocument",
                   std::string("{\"issuer\":\"a\"}\0x", 16),
                   "",
                   "",
                   {},
                   "parse error at offset 14: invalid character U+0000 (NUL)"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// Exactly one JSON value: nothing may follow it, not even after a NUL byte
// (where the reader alone would stop).
TEST(ValidateJSONTest, OneValueAndNothingElse) {
  struct Case {
    std::string text;
    std::string error;  // prefix; empty when valid
  };
  // The lengths are spelled out so that the NUL, and the byte after it where there is one, become
  // part of the text. Offsets count from zero: in "{}" followed by NUL the bad byte is at 2.
  const Case cases[] = {
      {R"({"a":[1,"x"]})", ""},
      {" 0 ", ""},
      {"0 1", "parse error"},
      {std::string("0\0[", 3), "parse error at offset 1: invalid character U+0000 (NUL)"},
      {std::string("{}\0", 3), "parse error at offset 2: invalid character U+0000 (NUL)"},
      {std::string("\0", 1), "parse error at offset 0: invalid character U+0000 (NUL)"},
  };
  for (const Case& c : cases) {
    auto valid = validateJSON(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.text << ": " << valid.error().message();
    } else {
      // A failed ASSERT leaves the whole test, so the rows after it don't run.
      ASSERT_FALSE(valid) << c.text;
      EXPECT_TRUE(valid.error().message().starts_with(c.error)) << valid.error().message();
    }
  }
}

// Every reader takes arrays and objects 64 deep and refuses the 65th level,
// whatever the mix of the two; brackets inside strings are text.
TEST(JSONDepthTest, EveryReaderStopsAtTheBound) {
  // One opener per level around the number 1: objects(2) gives {"a":{"a":1}}. The number itself
  // adds no level.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  // Even levels are objects and odd ones arrays. Each closer goes in at the front, because the
  // innermost container must close first: mixed(3) gives {"x":[{"x":null}]}.
  auto mixed = [](std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? "{\"x\":" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "null" + close;
  };
  const std::string tooDeep = "JSON nested deeper than 64 levels";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // prefix; empty when every reader takes the text
  };
  // The bound is checked as each bracket opens, not once the text is complete. That is why 65
  // unclosed brackets report the depth, while 64 stay within the bound and report the missing end.
  // For the same reason a syntax error placed before the deep part wins over it.
  const Case cases[] = {
      {"Objects64", objects(64), ""},
      {"Objects65", objects(65), tooDeep},
      {"Mixed64", mixed(64), ""},
      {"Mixed65", mixed(65), tooDeep},
      {"BracketsInAString", "{\"issuer\":\"" + std::string(1000, '[') + "\"}", ""},
      {"DeepAfterTheMemberRead", "{\"issuer\":\"a\",\"x\":" + mixed(100000) + "}", tooDeep},
      // The reader meets the syntax error first.
      {"SyntaxErrorFirst", "{\"issuer\":x," + mixed(1000) + "}", "parse error at line 1"},
      {"UnclosedDeep", std::string(65, '['), tooDeep},
      {"UnclosedShallow", std::string(64, '['), "parse error at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string issuer;
    // With one field registered, members such as "x" and "a" have no taker, so decodeJSONRecord
    // must count depth in values it skips as well.
    const JSONField fields[] = {stringField("issuer", &issuer)};
    const Result<void> record = decodeJSONRecord(c.text, fields);
    const Result<void> valid = validateJSON(c.text);
    const Result<nlohmann::json> parsed = parseJSON(c.text);
    std::optional<std::string> duplicate;
    // The strict form shares the depth bound. Its third argument receives a repeated name and is
    // not looked at here.
    const Result<nlohmann::json> strict = parseJSON(c.text, 0, duplicate);
    // Each result is reduced to an optional message, because Result<void> and
    // Result<nlohmann::json> have no common type to loop over. No value means success, so even an
    // empty message would count as an error.
    const std::vector<std::pair<const char*, std::optional<std::string>>> outcomes = {
        {"decodeJSONRecord", record ? std::nullopt : std::optional(record.error().message())},
        {"validateJSON", valid ? std::nullopt : std::optional(valid.error().message())},
        {"parseJSON", parsed ? std::nullopt : std::optional(parsed.error().message())},
        {"strict parseJSON", strict ? std::nullopt : std::optional(strict.error().message())},
    };
    for (const auto& [reader, error] : outcomes) {
      if (c.error.empty()) {
        EXPECT_FALSE(error) << reader << ": " << *error;
      } else {
        ASSERT_TRUE(error) << reader;
        EXPECT_TRUE(error->starts_with(c.error)) << reader << ": " << *error;
      }
    }
  }
}

// Depth counts the containers around an object, arrays included: the top-level object is at 0, and
// in {"keys":[{"k":1}]} the array is at 1 and its element at 2. Names are compared within one
// object at exactly that depth. In the fifth row the "k" inside "n" is at depth 3 and doesn't
// count, but the second "k" beside "n" does.
TEST(ParseJSONTest, DuplicatesAtTheStrictDepthOnly) {
  struct Case {
    std::string text;
    std::size_t strictDepth;
    std::optional<std::string> duplicate;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", 0, "a"},
      {R"({"a":1,"b":{"a":2,"a":3}})", 0, std::nullopt},
      {R"({"a":1,"b":{"a":2,"a":3}})", 1, "a"},
      // Two objects at the strict depth keep their own names.
      {R"({"keys":[{"k":1},{"k":2}]})", 2, std::nullopt},
      {R"({"keys":[{"k":1},{"k":2,"n":{"k":3},"k":4}]})", 2, "k"},
      {R"({"x":"a","x":"b","y":[{"z":1,"z":2}]})", 0, "x"},
  };
  for (const Case& c : cases) {
    // Declared afresh for each row, so a name found in one text can't pass for a find in the next.
    std::optional<std::string> duplicate;
    auto parsed = parseJSON(c.text, c.strictDepth, duplicate);
    // A duplicate does not fail the parse. It is reported beside a good result, and the caller
    // decides what to do about it.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(duplicate, c.duplicate) << c.text;
  }
  // A syntax error still wins over a duplicate met before it.
  std::optional<std::string> duplicate;
  // The duplicate "a" is complete before the trailing comma is reached, so this shows that finding
  // one doesn't stop the reading.
  auto bad = parseJSON(R"({"a":1,"a":2,})", 0, duplicate);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse error")) << bad.error().message();
}

// The same value, to the type of every number, as the library's own reading,
// or an error where the library has one, whichever way the text is read.
TEST(ParseJSONTest, SameValueAsTheLibrary) {
  // The integer rows sit on both sides of each type's limit: 18446744073709551615 is the largest
  // unsigned 64-bit value and the next one up becomes a double, as does the one below
  // -9223372036854775808. Exponents differ by direction: 1e-400 underflows and is accepted, while
  // 1e999 overflows and is an error.
  const std::string texts[] = {
      // What a token answer looks like, and the forms around it.
      R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"id_token":"x"})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n",
      R"({"a":1,"a":{"b":2},"a":[3]})",  // the last of a repeated name
      R"([true,false,null,"",{},[]])",
      R"("text")",
      "null",
      "0",
      "-0",
      "7",
      // Numbers: each integer in its own type, past it a double.
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-1.5e3",
      "1E+2",
      "2e-2",
      "1e-400",
      "0.1e1",
      "123456789012345678901234567890",
      // Strings: escapes, UTF-8, \u forms.
      R"("\"\\\/\b\f\n\r\t")",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      R"("\u00e9\ud83d\ude00\u0041")",
      // Errors, each the library's own.
      "",
      " ",
      "{",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{'a':1}",
      "01",
      "-",
      "1.",
      "1e",
      "+1",
      ".5",
      "1e999",
      "-1e999",
      "tru",
      "truex",
      "nul",
      "[1 2]",
      R"({"a":1}x)",
      "1 2",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12\"",
      R"("\ud800")",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\x80\"",
      "\"unclosed",
      "[\"a\"",
      "{\"a\"}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    nlohmann::json expected;
    std::string expectedError;
    // The base exception type is caught because the library throws more than one kind: malformed
    // text gives a parse_error, but a number too large for a double, such as 1e999, gives an
    // out_of_range.
    try {
      expected = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      // The library's text goes through the same rewording that parseJSON's message is expected to
      // have, which lets the check below demand equality instead of a prefix.
      expectedError = jsonReaderMessage(e.what());
    }
    const Result<nlohmann::json> got = parseJSON(text);
    std::optional<std::string> duplicate;
    const Result<nlohmann::json> strict = parseJSON(text, 0, duplicate);
    // Both forms must agree with the library, so asking for duplicates may change neither value
    // nor error. {"a":1,"a":{"b":2},"a":[3]} still parses to {"a":[3]} in strict mode.
    for (const Result<nlohmann::json>* r : {&got, &strict}) {
      if (expectedError.empty()) {
        ASSERT_TRUE(*r) << r->error().message();
        // Plain == would be too weak here, since nlohmann compares numbers across types and holds
        // 1 and 1.0 equal.
        EXPECT_TRUE(testing_support::sameJSON(**r, expected))
            << (*r)->dump() << " against " << expected.dump();
      } else {
        ASSERT_FALSE(*r) << (*r)->dump();
        EXPECT_EQ(r->error().message(), expectedError);
      }
    }
  }
}

TEST(DecodeRecordTest, HostileDocumentsEndWithBoundedErrors) {
  Record r;
  const JSONField fields[] = {stringField("issuer", &r.issuer)};
  // Deep nesting ends the reading at the bound, even in a member no field wants.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(decodeJSONRecord(deep, fields));
  // The wanted member comes after the deep one, so the decoder can't succeed by stopping early at
  // "issuer".
  const std::string deepInMember = "{\"x\":" + deep + ",\"issuer\":\"a\"}";
  auto refused = decodeJSONRecord(deepInMember, fields);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "JSON nested deeper than 64 levels");
  // An unterminated string of megabytes gives a message of readable length.
  const std::string open = "{\"issuer\":\"" + std::string(4 << 20, 'a');
  auto bad = decodeJSONRecord(open, fields);
  ASSERT_FALSE(bad);
  EXPECT_LT(bad.error().message().size(), 300u);
  // Megabytes of white space around a valid document are fine.
  const std::string spaced =
      std::string(4 << 20, ' ') + "{\"issuer\":\"b\"}" + std::string(4 << 20, '\n');
  ASSERT_TRUE(decodeJSONRecord(spaced, fields));
  EXPECT_EQ(r.issuer, "b");
}

}  // namespace
}  // namespace morvane::support
