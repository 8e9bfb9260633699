/*
 * Checks URL parsing, writing and query escaping through tables of literal cases. Accepted inputs
 * are compared part by part, and refused ones by their full error message. The writing tests parse
 * an input, turn it into text, then parse that text again, so they rely on the parser that the
 * earlier tables pin down. Each parameterized test takes one row of its table and shares no state
 * with the others.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::support {
namespace {

// Expected parts of one input. Rows fill the fields by position, so reordering these strings would
// still compile but compare the wrong parts.
struct PartsCase {
  std::string input;
  std::string scheme, opaque, user, host, path, rawPath, rawQuery, fragment;
};

// Flattens the optional user information into one string for comparison. The values are already
// decoded, so "u%40x:p%3Aw" gives "u@x:p:w", where only the first colon is the separator. No user
// information gives the empty string, and a name without a password gets no colon.
std::string userText(const URL& u) {
  if (!u.user) return "";
  return u.user->hasPassword ? u.user->username + ":" + u.user->password : u.user->username;
}

class URLPartsTest : public testing::TestWithParam<PartsCase> {};

TEST_P(URLPartsTest, SplitsIntoParts) {
  const PartsCase& c = GetParam();
  auto u = parseURL(c.input);
  // ASSERT leaves the test here on failure, so the dereferences below are reached only with a
  // value. The message is streamed only on failure, when error() is valid to call.
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->opaque, c.opaque);
  EXPECT_EQ(userText(*u), c.user);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->rawPath, c.rawPath);
  EXPECT_EQ(u->rawQuery, c.rawQuery);
  EXPECT_EQ(u->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, URLPartsTest,
    testing::Values(
        // input, scheme, opaque, user, host, path, raw path, raw query, fragment
        PartsCase{"", "", "", "", "", "", "", "", ""},
        PartsCase{"http://127.0.0.1:5555/callback", "http", "", "", "127.0.0.1:5555", "/callback",
                  "/callback", "", ""},
        PartsCase{"HTTPS://Example.COM", "https", "", "", "Example.COM", "", "", "", ""},
        PartsCase{"localhost:5555", "localhost", "5555", "", "", "", "", "", ""},
        PartsCase{"localhost:5555/callback?x=1", "localhost", "5555/callback", "", "", "", "",
                  "x=1", ""},
        PartsCase{"mailto:a@b", "mailto", "a@b", "", "", "", "", "", ""},
        PartsCase{"/callback", "", "", "", "", "/callback", "/callback", "", ""},
        PartsCase{"callback/x:y", "", "", "", "", "callback/x:y", "callback/x:y", "", ""},
        PartsCase{"//host:1/p", "", "", "", "host:1", "/p", "/p", "", ""},
        PartsCase{"///p", "", "", "", "", "///p", "///p", "", ""},
        PartsCase{"http:///p", "http", "", "", "", "/p", "/p", "", ""},
        PartsCase{"http://:5555", "http", "", "", ":5555", "", "", "", ""},
        PartsCase{"http://u%40x:p%3Aw@h/", "http", "", "u@x:p:w", "h", "/", "/", "", ""},
        PartsCase{"http://user@h", "http", "", "user", "h", "", "", "", ""},
        PartsCase{"http://[::1]:5555/cb", "http", "", "", "[::1]:5555", "/cb", "/cb", "", ""},
        PartsCase{"http://[fe80::1%25eth0]:80/", "http", "", "", "[fe80::1%eth0]:80", "/", "/", "",
                  ""},
        PartsCase{"http://h/a%20b/%2F?q=%zz#f%20g", "http", "", "", "h", "/a b//", "/a%20b/%2F",
                  "q=%zz", "f g"},
        PartsCase{"http://h/p?", "http", "", "", "h", "/p", "/p", "", ""},
        PartsCase{"http://h/p?a?b#x#y", "http", "", "", "h", "/p", "/p", "a?b", "x#y"},
        PartsCase{"http://h/caf\xc3\xa9", "http", "", "", "h", "/caf\xc3\xa9", "/caf\xc3\xa9", "",
                  ""},
        PartsCase{"http://h:/", "http", "", "", "h:", "/", "/", "", ""},
        PartsCase{"*", "", "", "", "", "*", "*", "", ""}));

TEST(URLTest, LoneQuestionMarkForcesEmptyQuery) {
  auto u = parseURL("http://h/p?");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->forceQuery);
  EXPECT_FALSE(parseURL("http://h/p?a")->forceQuery);
}

struct RefusalCase {
  std::string input;
  std::string message;
};

class URLRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(URLRefusalTest, RefusesWithQuotedInput) {
  auto u = parseURL(GetParam().input);
  // The reverse of the accepted case: error() may be read only when there is no value, so an
  // unexpected success has to stop the test here.
  ASSERT_FALSE(u.has_value()) << GetParam().input;
  EXPECT_EQ(u.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, URLRefusalTest,
    testing::Values(
        RefusalCase{"127.0.0.1:5555",
                    R"(parse "127.0.0.1:5555": first path segment in URL cannot contain colon)"},
        RefusalCase{"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
        RefusalCase{":5555", R"(parse ":5555": missing protocol scheme)"},
        RefusalCase{"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        RefusalCase{"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
        RefusalCase{"http://h/x#%", R"(parse "http://h/x#%": invalid URL escape "%")"},
        RefusalCase{"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
        RefusalCase{"http://h\x01/", R"(parse "http://h\x01/": invalid control character in URL)"},
        RefusalCase{"http://h/\x7f", R"(parse "http://h/\x7f": invalid control character in URL)"},
        RefusalCase{"http://h/#\n", R"(parse "http://h/#\n": invalid control character in URL)"},
        RefusalCase{"http://h:80x/", R"(parse "http://h:80x/": invalid port ":80x" after host)"},
        RefusalCase{"http://127.0.0.1:port",
                    R"(parse "http://127.0.0.1:port": invalid port ":port" after host)"},
        RefusalCase{"http://[::1:5555/", R"(parse "http://[::1:5555/": missing ']' in host)"},
        RefusalCase{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        RefusalCase{"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        RefusalCase{"http://u{x}@h/", R"(parse "http://u{x}@h/": invalid userinfo)"}));

TEST(URLTest, SchemeWithRootlessPathIsOpaqueNotRefused) {
  // "a:b/c" has a valid scheme, so it is opaque rather than a relative path.
  auto u = parseURL("a:b/c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "a");
  EXPECT_EQ(u->opaque, "b/c");
}

struct TextCase {
  std::string input;
  std::string text;
};

class URLStringTest : public testing::TestWithParam<TextCase> {};

// A URL written back as text (a redirect's target, say) must read as the same
// URL: user information and host are kept decoded, so they are escaped again.
TEST_P(URLStringTest, WritesTextThatReadsBackTheSame) {
  auto u = parseURL(GetParam().input);
  ASSERT_TRUE(u) << u.error().message();
  const std::string text = urlString(*u);
  EXPECT_EQ(text, GetParam().text);
  // Matching text alone would not show that it is still a valid URL with the same meaning, so it
  // is parsed again. Host and user information are compared decoded, path and query raw.
  auto again = parseURL(text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->host, u->host);
  EXPECT_EQ(userText(*again), userText(*u));
  EXPECT_EQ(again->rawPath, u->rawPath);
  EXPECT_EQ(again->rawQuery, u->rawQuery);
}

// The first row shows that the fragment is not written, which is why the test never compares it. A
// zone's percent sign must go out as "%25", and an "@" in a user name as "%40", or it could be
// taken for the end of the user information. The two café hosts, one escaped and one in plain
// UTF-8, give the same text.
INSTANTIATE_TEST_SUITE_P(
    Texts, URLStringTest,
    testing::Values(TextCase{"http://h/a%20b?x=1#frag", "http://h/a%20b?x=1"},
                    TextCase{"http://[fe80::1%25eth0]:80/cb", "http://[fe80::1%25eth0]:80/cb"},
                    TextCase{"https://u%20x:p%20w@h/", "https://u%20x:p%20w@h/"},
                    TextCase{"http://u%40x:p%3Aw@h/", "http://u%40x:p%3Aw@h/"},
                    TextCase{"http://caf%C3%A9.example/", "http://caf%C3%A9.example/"},
                    TextCase{"http://caf\xc3\xa9.example/", "http://caf%C3%A9.example/"},
                    TextCase{"mailto:a@b?s", "mailto:a@b?s"}));

struct EscapeCase {
  std::string input;
  std::string escaped;
};

class QueryEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(QueryEscapeTest, EscapesAQueryComponent) {
  EXPECT_EQ(queryEscape(GetParam().input), GetParam().escaped);
}

// A space becomes "+", so a literal plus has to become "%2B" to stay distinct. Escaping works byte
// by byte with uppercase hex: the two-byte é gives "%C3%A9", and the lone byte 0xff, which is not
// valid UTF-8, still gives "%FF".
INSTANTIATE_TEST_SUITE_P(
    Components, QueryEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"AZaz09-._~", "AZaz09-._~"},
                    EscapeCase{"openid profile", "openid+profile"},
                    EscapeCase{"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
                    EscapeCase{"audience:server:client_id:x", "audience%3Aserver%3Aclient_id%3Ax"},
                    EscapeCase{"\xc3\xa9\x01\xff", "%C3%A9%01%FF"}));

}  // namespace
}  // namespace morvane::support
