/*
 * Checks three pieces of an HTTP server by calling them directly, without a socket:
 * crossSiteRefusal judges a request by its headers, replyFault looks for what would make a reply
 * unfit to write, and appendReplyHead writes the status line and header fields. The first two
 * answer with text, where an empty string means no objection, and their tables mostly compare
 * exact messages. The last test uses Boost.Beast's serializer as the reference and asserts
 * beforehand that replyFault has no objection to the reply.
 */
#include "server/http.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>

namespace morvane::server {
namespace {

// Which requests another site's page may have made, and are refused.
TEST(CrossSiteTest, POSTsFromOtherSitesAreRefused) {
  // Both tables in this test use this type. Whether methods beyond POST are checked is passed by
  // the loop, not held in a row.
  struct Case {
    std::string name;
    std::string method;
    support::NameValuePairs headers;
    // Whether the request came over TLS, which decides between http and https in the origin that
    // the server expects.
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
    // The second argument is left out, and the cross-site GET in the table is then served.
    EXPECT_EQ(crossSiteRefusal(request), c.refusal) << c.name;
  }
  // A route that starts something refuses another site's request whatever
  // its method; a POST reads as before.
  const Case everyMethod[] = {
      {"GetCrossSite",
       "GET",
       {{"Sec-Fetch-Site", "cross-site"}},
       false,
       R"(403 Forbidden: cross-site GET refused: Sec-Fetch-Site is "cross-site")"},
      {"HeadSameSite",
       "HEAD",
       {{"Sec-Fetch-Site", "same-site"}},
       false,
       R"(403 Forbidden: cross-site HEAD refused: Sec-Fetch-Site is "same-site")"},
      {"GetOtherOrigin",
       "GET",
       {{"Origin", "http://evil.test"}, {"Host", "app.test"}},
       false,
       R"(403 Forbidden: cross-origin GET refused: Origin "http://evil.test" is not "http://app.test")"},
      {"PostCrossSite",
       "POST",
       {{"Sec-Fetch-Site", "cross-site"}},
       false,
       R"(403 Forbidden: cross-site POST refused: Sec-Fetch-Site is "cross-site")"},
      {"GetSameOrigin", "GET", {{"Sec-Fetch-Site", "same-origin"}}, false, ""},
      {"GetTypedAddress", "GET", {{"Sec-Fetch-Site", "none"}}, false, ""},
      {"GetNeitherField", "GET", {{"Host", "app.test"}}, false, ""},
  };
  for (const Case& c : everyMethod) {
    Request request;
    request.method = c.method;
    request.headers = c.headers;
    request.tls = c.tls;
    // With true, a cross-site GET is refused as well, and the message names the request's own
    // method. A request that carries neither field is still served.
    EXPECT_EQ(crossSiteRefusal(request, true), c.refusal) << c.name;
  }
  // A long field is echoed no further than its beginning.
  Request request;
  // With no Sec-Fetch-Site the decision falls to Origin, here the scheme followed by 1048576
  // letters. The limit of 400 bounds the whole message, so the length of the field does not carry
  // over into the refusal.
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
  // A bad name is quoted with its line breaks escaped, so the fault text stays on one line. The
  // server's own names match in any letter case, but as whole names, so X-Date passes. A value of
  // 65533 bytes is accepted and one of 65534 is not. Percent-encoded %0D%0A is ordinary text and
  // passes. The NUL value needs its explicit length of 3, or the string would end after the first
  // letter.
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
      // The writer sets these itself; a second one would contradict it.
      {"OwnDate",
       {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       "reply header field date is the server's to write"},
      {"OwnLength",
       {{"Content-Length", "5"}},
       "reply header field Content-Length is the server's to write"},
      {"OwnConnection",
       {{"CONNECTION", "upgrade"}},
       "reply header field CONNECTION is the server's to write"},
      {"NamesThatOnlyLookAlike", {{"X-Date", "1"}, {"Connections", "2"}}, ""},
  };
  for (const Case& c : cases) {
    // The status keeps its default, which must itself be free of faults, or the rows that expect
    // an empty answer would fail.
    Reply reply;
    reply.headers = c.headers;
    EXPECT_EQ(replyFault(reply), c.fault) << c.name;
  }
  // Both ends of the range are tried from each side. status is signed, so -200 has to be caught
  // too, although its digits alone would look valid.
  const std::pair<int, std::string> statuses[] = {
      {100, ""},
      {999, ""},
      {99, "reply status 99 is not a three-digit number from 100 to 999"},
      {1000, "reply status 1000 is not a three-digit number from 100 to 999"},
      {-200, "reply status -200 is not a three-digit number from 100 to 999"},
  };
  for (const auto& [status, fault] : statuses) {
    Reply reply;
    reply.status = status;
    EXPECT_EQ(replyFault(reply), fault) << status;
  }
}

// The reply head is the one Beast's writer makes, byte for byte, for every
// status line, field and Connection rule that a reply free of faults has.
TEST(ReplyHeadTest, SameBytesAsBeastsWriter) {
  namespace http = boost::beast::http;
  struct Case {
    std::string name;
    int status;
    support::NameValuePairs headers;
    // Written the way Beast does, major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    bool keepAlive;
  };
  // The two Set-Cookie fields must come out as two lines in this order, since cookies cannot be
  // folded into one field.
  const support::NameValuePairs page = {{"Content-Type", "text/html; charset=utf-8"},
                                        {"Set-Cookie", "a=1; Path=/"},
                                        {"Set-Cookie", "b=2; Path=/"}};
  // The four page rows cross both versions with both keep-alive choices, because the Connection
  // field depends on the pair: HTTP/1.1 has to state close and HTTP/1.0 has to state keep-alive,
  // while the other two are the defaults. 299 and 999 have no standard reason phrase, so both
  // writers must agree on what stands in its place.
  const Case cases[] = {
      {"Page", 200, page, 11, true},
      {"PageThenClose", 200, page, 11, false},
      {"OldBrowserKept", 200, page, 10, true},
      {"OldBrowserClosed", 200, page, 10, false},
      {"Redirect", 303, {{"Location", "https://issuer.test/auth?a=b"}}, 11, true},
      {"Errors", 413, {{"Content-Type", "text/plain"}}, 11, false},
      {"UnknownStatus", 299, {}, 11, true},
      {"LowestStatus", 100, {}, 11, true},
      {"HighestStatus", 999, {}, 11, true},
      {"NoFields", 204, {}, 11, true},
      {"SpacesAroundValues", 200, {{"X-A", " \t a b \t"}, {"X-B", "  "}, {"X-C", ""}}, 11, true},
      {"NamesThatOnlyLookAlike", 200, {{"X-Date", "1"}, {"Connections", "2"}}, 11, true},
  };
  // Given to both writers, so the comparison does not depend on when the test runs.
  const std::string_view date = "Thu, 17 Dec 2026 17:00:00 GMT";
  // Twelve rows, two bodies, and with or without HEAD make 48 comparisons.
  for (const Case& c : cases) {
    for (const std::string_view body : {std::string_view(), std::string_view("<p>hello</p>\n")}) {
      for (const bool head : {false, true}) {
        const std::string what =
            c.name + (body.empty() ? " empty" : " body") + (head ? " HEAD" : "");
        Reply reply;
        reply.status = c.status;
        reply.headers = c.headers;
        ASSERT_EQ(replyFault(reply), "") << what;
        // The text already in the buffer must still be there afterwards, which shows that the head
        // is appended and does not replace what out holds.
        std::string out = "kept";
        appendReplyHead(out, reply, c.version, c.keepAlive, date, body.size());
        // For HEAD the head still announces the length of the body, but no body bytes follow it.
        out += head ? std::string_view() : body;

        http::response<http::span_body<const char>> res;
        // The version goes in before keep_alive below, because Beast chooses the Connection field
        // from both.
        res.version(c.version);
        res.result(static_cast<unsigned>(c.status));
        // insert keeps repeated names, where set would replace the first Set-Cookie with the
        // second.
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        // Beast writes fields in the order they were added, so setting these after the reply's own
        // fields is part of the expected bytes.
        res.set(http::field::date, date);
        res.content_length(body.size());
        res.keep_alive(c.keepAlive);
        if (!head) res.body() = boost::span<const char>(body.data(), body.size());
        std::ostringstream beast;
        beast << res;
        EXPECT_EQ(out, "kept" + beast.str()) << what;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::server
