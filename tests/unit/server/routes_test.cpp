/*
 * Checks how a path finds its handler and what the replies look like. A RouteTable takes patterns
 * through handle(), and match() then gives a route, a redirect target or neither. Further tests
 * cover reading form values from a Request, and the helpers that fill a Reply with an error or a
 * redirect. The tests open no connection and compare the results as plain fields.
 */
#include "server/routes.hpp"

#include <gtest/gtest.h>

namespace morvane::server {
namespace {

// Builds a table from patterns that must all be accepted. It uses EXPECT_TRUE because ASSERT_TRUE
// returns without a value, which does not compile in a function that has to return one.
RouteTable table(std::initializer_list<std::string> patterns) {
  RouteTable t;
  for (const auto& p : patterns) EXPECT_TRUE(t.handle(p, [](Reply&, Request&) {}));
  return t;
}

TEST(RouteTableTest, MatchesAndRedirects) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path, query;
    std::string route;     // pattern expected, or "" when redirected
    std::string redirect;  // 301 target
  };
  // A pattern without a trailing slash matches that path alone, so "/login/" falls to "/". "/cb"
  // is sent on to "/cb/" with its query when the subtree alone is registered, but goes to its own
  // pattern when both are. A space by itself causes no redirect, yet it is written as %20 when
  // another part of the path forces one.
  const Case cases[] = {
      {{"/", "/login", "/callback"}, "/", "", "/", ""},
      {{"/", "/login", "/callback"}, "/login", "", "/login", ""},
      {{"/", "/login", "/callback"}, "/callback", "code=1", "/callback", ""},
      {{"/", "/login", "/callback"}, "/login/", "", "/", ""},
      {{"/", "/login", "/callback"}, "/favicon.ico", "", "/", ""},
      {{"/", "/login", "/callback"}, "/callback/x", "", "/", ""},
      // Subtree patterns take everything below them; the longest wins.
      {{"/", "/login", "/cb/"}, "/cb/", "", "/cb/", ""},
      {{"/", "/login", "/cb/"}, "/cb/deeper/still", "", "/cb/", ""},
      {{"/", "/cb/", "/cb/x"}, "/cb/x", "", "/cb/x", ""},
      {{"/", "/login", "/cb/"}, "/cb", "code=1&state=2", "", "/cb/?code=1&state=2"},
      {{"/", "/cb", "/cb/"}, "/cb", "", "/cb", ""},
      // Non-canonical paths are redirected before any handler runs.
      {{"/", "/login"}, "/a/../login", "x=1", "", "/login?x=1"},
      {{"/", "/login"}, "//login", "", "", "/login"},
      {{"/", "/login"}, "/./login", "", "", "/login"},
      {{"/", "/login"}, "/x/./y/", "", "", "/x/y/"},
      {{"/", "/login"}, "/..", "", "", "/"},
      {{"/", "/login"}, "/a b", "", "/", ""},
      {{"/", "/login"}, "/a b/../c", "", "", "/c"},
      {{"/", "/login"}, "/sp ace//x", "", "", "/sp%20ace/x"},
      // Without a catch-all, nothing matches.
      {{"/login"}, "/other", "", "", ""},
  };
  for (const Case& c : cases) {
    RouteTable t;
    for (const auto& p : c.patterns) ASSERT_TRUE(t.handle(p, [](Reply&, Request&) {}));
    const auto m = t.match(c.path, c.query);
    EXPECT_EQ(m.redirect, c.redirect) << c.path;
    // The route is null for a redirect and also for no match at all; the two differ in redirect,
    // which is empty in the second case.
    EXPECT_EQ(m.route ? m.route->pattern : std::string(), c.route) << c.path;
  }
}

// Three grounds for refusal: an empty pattern, one without a leading slash and one that is already
// registered. handle() reports them by returning false.
TEST(RouteTableTest, RefusesBadPatterns) {
  RouteTable t = table({"/"});
  EXPECT_FALSE(t.handle("", [](Reply&, Request&) {}));
  EXPECT_FALSE(t.handle("cb", [](Reply&, Request&) {}));
  EXPECT_FALSE(t.handle("/", [](Reply&, Request&) {}));
}

// Body pairs come before query pairs, so code is "first" although the body repeats it and the
// query has a third. The lookup goes on into the query for state, and an absent name gives empty
// text.
TEST(RequestTest, RequestReadsOnceAndFirstValueWins) {
  Request r;
  r.method = "POST";
  r.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  r.body = "code=first&code=second";
  r.rawQuery = "code=third&state=s";
  EXPECT_EQ(r.formValue("code"), "first");
  EXPECT_EQ(r.formValue("state"), "s");
  EXPECT_EQ(r.formValue("missing"), "");
  r.body = "code=changed";  // parsed already: later changes are not seen
  EXPECT_EQ(r.formValue("code"), "first");
}

// Sets the two fields that the redirect cases vary: the method decides whether a body is sent, and
// the path is the base for relative targets.
Request requestFor(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// The message gets a newline at its end and its quotes stay unescaped, as the type is plain text;
// nosniff tells a browser to keep to that type.
TEST(ReplyTest, ErrorReplyBytes) {
  Reply reply;
  errorReply(reply, 400, "expected state \"a\" got \"b\"");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.headers, (support::NameValuePairs{{"Content-Type", "text/plain; charset=utf-8"},
                                                    {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(reply.body, "expected state \"a\" got \"b\"\n");
}

TEST(ReplyTest, RedirectReplies) {
  struct Case {
    std::string method, path, url;
    int status;
    std::string location, contentType, body;
  };
  // GET gets a short HTML page with the ampersand escaped, HEAD the content type but no body, and
  // POST neither. Bytes outside ASCII turn into percent escapes. A relative target replaces what
  // follows the last slash: "c/../d" against "/a/b" becomes "/a/c/../d" and then "/a/d", and a
  // bare query against "/login" lands on "/".
  const Case cases[] = {
      {"GET", "/login", "https://issuer.test/auth?client_id=x&state=y", 303,
       "https://issuer.test/auth?client_id=x&state=y", "text/html; charset=utf-8",
       "<a href=\"https://issuer.test/auth?client_id=x&amp;state=y\">See Other</a>.\n\n"},
      {"HEAD", "/login", "https://issuer.test/a", 303, "https://issuer.test/a",
       "text/html; charset=utf-8", ""},
      {"POST", "/login", "https://issuer.test/a", 303, "https://issuer.test/a", "", ""},
      {"POST", "/login", "https://issuer.test/caf\xc3\xa9?q=\xe2\x9c\x93", 303,
       "https://issuer.test/caf%c3%a9?q=%e2%9c%93", "", ""},
      // Relative targets are resolved against the request path.
      {"POST", "/login", "?client_id=x&scope=a+b", 303, "/?client_id=x&scope=a+b", "", ""},
      {"POST", "/a/b", "c/../d", 303, "/a/d", "", ""},
      {"GET", "/cb", "/cb/?x=1", 301, "/cb/?x=1", "text/html; charset=utf-8",
       "<a href=\"/cb/?x=1\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    Reply reply;
    redirectReply(reply, requestFor(c.method, c.path), c.url, c.status);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(support::fieldValue(reply.headers, "Location"), c.location) << c.url;
    EXPECT_EQ(support::fieldValue(reply.headers, "Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(reply.body, c.body) << c.method;
  }
}

}  // namespace
}  // namespace morvane::server
