#include "support/form.hpp"

#include <gtest/gtest.h>

namespace morvane::support {
namespace {

struct FormCase {
  std::string name;
  std::string method;
  std::string contentType;
  std::string body;
  std::string query;
  FormValues form;
};

class FormRuleTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormRuleTest, BodyThenQueryThenMultipart) {
  const FormCase& c = GetParam();
  EXPECT_EQ(parseForm(c.method, c.contentType, c.body, false, c.query), c.form);
}

const std::string kMultipart =
    "--XyZ\r\nContent-Disposition: form-data; name=\"refresh_token\"\r\n\r\nr1\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: "
    "text/plain\r\n\r\nskipped\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"multi\"\r\n\r\nline1\r\nline2\r\n"
    "--XyZ--\r\n";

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

TEST(FormRuleTest, TooLargeBodyContributesNothing) {
  EXPECT_EQ(parseForm("POST", "application/x-www-form-urlencoded", "a=1", true, "b=2"),
            (FormValues{{"b", "2"}}));
}

TEST(FormRuleTest, PrintsAsMap) {
  EXPECT_EQ(formatForm({{"state", "s\""}, {"code", "c1"}, {"code", "c2"}, {"a", ""}}),
            R"(map["a":[""] "code":["c1" "c2"] "state":["s\""]])");
  EXPECT_EQ(formatForm({}), "map[]");
}

}  // namespace
}  // namespace morvane::support
