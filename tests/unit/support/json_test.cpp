#include "support/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::support {
namespace {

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
  std::string error;  // prefix; empty when decoding succeeds
};

class DecodeRecordTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRecordTest, FillsFieldsOrFails) {
  const DecodeCase& c = GetParam();
  Record r;
  const JsonField fields[] = {stringField("issuer", &r.issuer), stringField("jwks_uri", &r.jwksURI),
                              stringListField("algs", &r.algs)};
  auto decoded = decodeJsonRecord(c.document, fields);
  if (c.error.empty()) {
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(r.issuer, c.issuer);
    EXPECT_EQ(r.jwksURI, c.jwksURI);
    EXPECT_EQ(r.algs, c.algs);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << decoded.error().message();
  }
}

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
      ASSERT_FALSE(valid) << c.text;
      EXPECT_TRUE(valid.error().message().starts_with(c.error)) << valid.error().message();
    }
  }
}

TEST(DecodeRecordTest, HostileDocumentsEndWithBoundedErrors) {
  Record r;
  const JsonField fields[] = {stringField("issuer", &r.issuer)};
  // Deep nesting is walked without recursion.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(decodeJsonRecord(deep, fields));
  const std::string deepInMember = "{\"x\":" + deep + ",\"issuer\":\"a\"}";
  ASSERT_TRUE(decodeJsonRecord(deepInMember, fields));
  EXPECT_EQ(r.issuer, "a");
  // An unterminated string of megabytes gives a message of readable length.
  const std::string open = "{\"issuer\":\"" + std::string(4 << 20, 'a');
  auto bad = decodeJsonRecord(open, fields);
  ASSERT_FALSE(bad);
  EXPECT_LT(bad.error().message().size(), 300u);
  // Megabytes of white space around a valid document are fine.
  const std::string spaced =
      std::string(4 << 20, ' ') + "{\"issuer\":\"b\"}" + std::string(4 << 20, '\n');
  ASSERT_TRUE(decodeJsonRecord(spaced, fields));
  EXPECT_EQ(r.issuer, "b");
}

}  // namespace
}  // namespace morvane::support
