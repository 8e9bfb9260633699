#include "server/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::server {
namespace {

// Which requests another site's page may have made, and are refused.
TEST(CrossSiteTest, POSTsFromOtherSitesAreRefused) {
  struct Case {
    std::string name;
    std::string method;
    support::NameValuePairs headers;
    bool tls;
    std::string refusal;  // "" when served
  };
  const Case cases[] = {
      {"NeitherField", "POST", {{"Host", "app.test"}}, false, ""},
      {"SameOrigin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, false, ""},
      {"TypedAddress", "POST", {{"Sec-Fetch-Site", "none"}}, false, ""},
      {"CrossSite",
       "POST",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://app.test"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-site POST refused: Sec-Fetch-Site is "cross-site")"},
      {"SameSiteIsAnotherOrigin",
       "POST",
       {{"Sec-Fetch-Site", "same-site"}},
       false,
       R"(403 Forbidden: cross-site POST refused: Sec-Fetch-Site is "same-site")"},
      {"GetIsServed", "GET", {{"Sec-Fetch-Site", "cross-site"}}, false, ""},
      {"OriginMatches",
       "POST",
       {{"Origin", "http://app.test:5555"}, {"Host", "app.test:5555"}},
       false,
       ""},
      {"OriginMatchesDefaultPort",
       "POST",
       {{"Origin", "https://App.Test"}, {"Host", "app.test:443"}},
       true,
       ""},
      {"OriginOtherHost",
       "POST",
       {{"Origin", "http://evil.test"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-origin POST refused: Origin "http://evil.test" is not "http://app.test")"},
      {"OriginOtherPort",
       "POST",
       {{"Origin", "http://app.test:81"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-origin POST refused: Origin "http://app.test:81" is not "http://app.test")"},
      {"OriginOtherScheme",
       "POST",
       {{"Origin", "http://app.test"}, {"Host", "app.test"}},
       true,
       R"(403 Forbidden: cross-origin POST refused: Origin "http://app.test" is not "https://app.test")"},
      {"OriginNull",
       "POST",
       {{"Origin", "null"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-origin POST refused: Origin "null" is not "http://app.test")"},
      {"NoHost",
       "POST",
       {{"Origin", "http://app.test"}},
       false,
       R"(403 Forbidden: cross-origin POST refused: Origin "http://app.test" is not "http://")"},
      {"HostPrefixIsNotTheHost",
       "POST",
       {{"Origin", "http://app.test.evil.test"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-origin POST refused: Origin "http://app.test.evil.test" is not "http://app.test")"},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.headers = c.headers;
    request.tls = c.tls;
    EXPECT_EQ(crossSiteRefusal(request), c.refusal) << c.name;
  }
  // A long field is echoed no further than its beginning.
  Request request;
  request.method = "POST";
  request.headers = {{"Origin", "http://" + std::string(1 << 20, 'x')}};
  EXPECT_LT(crossSiteRefusal(request).size(), 400u);
}

// Replies whose header block a field would break, whatever put it there.
TEST(ReplyFaultTest, FieldsThatWouldBreakTheHeaderBlock) {
  struct Case {
    std::string name;
    support::NameValuePairs headers;
    std::string fault;
  };
  const Case cases[] = {
      {"Fine", {{"Location", "/x?a=%0D%0A"}, {"Set-Cookie", "a=b; Path=/"}}, ""},
      {"CRLF",
       {{"Location", "https://x/auth\r\nSet-Cookie: injected=1"}},
       "reply header field Location holds CR, LF or NUL"},
      {"LoneLF", {{"Set-Cookie", "a\nb"}}, "reply header field Set-Cookie holds CR, LF or NUL"},
      {"LoneCR", {{"X-A", "a\rb"}}, "reply header field X-A holds CR, LF or NUL"},
      {"NUL", {{"X-A", std::string("a\0b", 3)}}, "reply header field X-A holds CR, LF or NUL"},
      {"NameWithColon",
       {{"X-A: b\r\nX-B", "1"}},
       R"(reply header field name "X-A: b\r\nX-B" is not a token)"},
      {"EmptyName", {{"", "1"}}, R"(reply header field name "" is not a token)"},
      {"LongestValue", {{"Location", std::string(kMaxReplyFieldBytes, 'a')}}, ""},
      {"NameTooLong",
       {{std::string(kMaxReplyFieldBytes + 1, 'n'), "1"}},
       "reply header field name is 65534 bytes long, more than 65533"},
      {"ValueTooLong",
       {{"Location", std::string(kMaxReplyFieldBytes + 1, 'a')}},
       "reply header field Location is 65534 bytes long, more than 65533"},
  };
  for (const Case& c : cases) {
    Reply reply;
    reply.headers = c.headers;
    EXPECT_EQ(replyFault(reply), c.fault) << c.name;
  }
}

}  // namespace
}  // namespace morvane::server
