/*
 * Checks the HTML that the app sends: the escaping helpers, the handling of URLs placed in
 * attributes, and the finished login and token pages. Plain text goes into a page through template
 * escaping alone, while a form's action goes through urlFilter, then URL normalisation, then
 * template escaping. The early tests pin these steps on small inputs, and the token page test
 * looks for the same results inside rendered replies. The login page arrives as a body shared
 * between replies, the token page in the reply's own body.
 */
#include "app/pages.hpp"

#include <gtest/gtest.h>

#include "support/html.hpp"

namespace morvane {
namespace {

// Starts from an empty string, so the result holds exactly what the helper appended.
std::string escaped(std::string_view text) {
  std::string out;
  support::appendTemplateEscaped(out, text);
  return out;
}

std::string normalized(std::string_view text) {
  std::string out;
  appendURLNormalized(out, text);
  return out;
}

TEST(PagesTest, HTMLEscapingOfExactlySevenCharacters) {
  // The length 3 keeps the NUL inside the string; without it the text would end after a. The
  // expected literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(escaped(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(escaped(R"("&'+<>)"), "&#34;&amp;&#39;&#43;&lt;&gt;");
  EXPECT_EQ(escaped("plain text \t\n=/%;:\xc3\xa9"), "plain text \t\n=/%;:\xc3\xa9");
}

TEST(PagesTest, EscapingCopiesTheRunsBetweenSpecialBytes) {
  struct Case {
    // The two forms differ at + and NUL: templated replaces both, markup leaves both as they are.
    std::string text, templated, markup;
  };
  const Case cases[] = {
      {"", "", ""},
      {"<", "&lt;", "&lt;"},
      {"<x>", "&lt;x&gt;", "&lt;x&gt;"},
      {"x&&y", "x&amp;&amp;y", "x&amp;&amp;y"},
      {"eyJ.eyJ+a/b=", "eyJ.eyJ&#43;a/b=", "eyJ.eyJ+a/b="},
      {std::string("\0\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD", std::string("\0\0", 2)},
      {"{\n  \"a\": \"b'c\"\n}", "{\n  &#34;a&#34;: &#34;b&#39;c&#34;\n}",
       "{\n  &#34;a&#34;: &#34;b&#39;c&#34;\n}"},
  };
  for (const Case& c : cases) {
    // The prefix shows that the helper adds to the string and keeps what was already there.
    std::string markup = "kept:";
    support::appendMarkupEscaped(markup, c.text);
    EXPECT_EQ(escaped(c.text), c.templated) << c.text;
    // The size must match the escaped text byte for byte: in the third row 3 bytes grow to 4 + 1 +
    // 4 = 9.
    EXPECT_EQ(support::templateEscapedSize(c.text), c.templated.size()) << c.text;
    EXPECT_EQ(markup, "kept:" + c.markup) << c.text;
  }
}

// Runs are scanned sixteen bytes at a time: each special byte is found at
// every place in and across such blocks, and nothing else is taken for one.
TEST(PagesTest, EscapingFindsEverySpecialByteAtEveryOffset) {
  const std::pair<char, std::string> specials[] = {
      {'&', "&amp;"},  {'<', "&lt;"},  {'>', "&gt;"},          {'"', "&#34;"},
      {'\'', "&#39;"}, {'+', "&#43;"}, {'\0', "\xEF\xBF\xBD"},
  };
  // Bytes next to the special ones, and bytes past ASCII, stay as they are.
  const std::string plain = "%;=?@[]*,-\x7F\x80\xFF\xC3\xA9 \n";
  // The sizes lie around multiples of sixteen, so a special byte also lands in the leftover tail
  // after the last whole block.
  for (std::size_t size : {1u, 15u, 16u, 17u, 31u, 33u, 48u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const auto& [c, replacement] : specials) {
        std::string text;
        // The filler is 17 bytes long, one more than a block, so it shifts against the blocks:
        // byte 16 is its newline and byte 17 starts over at the percent sign.
        for (std::size_t i = 0; i < size; ++i) text += plain[i % plain.size()];
        // Both parts are cut before the overwrite. At the last position at + 1 equals size, which
        // substr accepts and answers with an empty string.
        const std::string before = text.substr(0, at), after = text.substr(at + 1);
        text[at] = c;
        const bool markup = c != '+' && c != '\0';
        std::string got;
        support::appendMarkupEscaped(got, text);
        EXPECT_EQ(got, markup ? before + replacement + after : text)
            << size << " " << at << " " << c;
        EXPECT_EQ(escaped(text), before + replacement + after) << size << " " << at << " " << c;
        // One byte leaves and its replacement comes in: 16 bytes holding one ampersand give 15 + 5
        // = 20.
        EXPECT_EQ(support::templateEscapedSize(text), size - 1 + replacement.size())
            << size << " " << at << " " << c;
      }
    }
  }
}

TEST(PagesTest, URLFilterAndNormalisation) {
  struct Case {
    std::string url, action;
  };
  // A refused scheme replaces the whole URL, whatever its letter case, while a colon after a slash
  // does not count as a scheme. A valid escape such as %2F is kept, but the percent sign of %zz or
  // of a cut-off %4 becomes %25.
  const Case cases[] = {
      {"http://127.0.0.1:5555/callback", "http://127.0.0.1:5555/callback"},
      {"HTTPS://h/cb?a=1&b=2", "HTTPS://h/cb?a=1&amp;b=2"},
      {"mailto:x@y", "mailto:x@y"},
      {"javascript:alert(1)", "#ZmorvaneZ"},
      {"JavaScript:alert(1)", "#ZmorvaneZ"},
      {"data:text/html,x", "#ZmorvaneZ"},
      {"/relative/path:colon", "/relative/path:colon"},
      {"cb", "cb"},
      {"http://h/a b\"<>\\'`{}|^", "http://h/a%20b%22%3c%3e%5c%27%60%7b%7d%7c%5e"},
      {"http://h/ok%2Fesc/bad%zz/%4", "http://h/ok%2Fesc/bad%25zz/%254"},
      {"http://h/caf\xc3\xa9", "http://h/caf%c3%a9"},
      {"http://h/!#$&*+,/:;=?@[]~._-", "http://h/!#$&amp;*&#43;,/:;=?@[]~._-"},
  };
  for (const Case& c : cases) {
    std::string action;
    // The order shows in the results: a quote comes out as %22 because the normaliser sees it
    // before the escaper could turn it into an entity.
    support::appendTemplateEscaped(action, normalized(urlFilter(c.url)));
    EXPECT_EQ(action, c.action) << c.url;
  }
}

TEST(PagesTest, LoginPageIsSharedAndComplete) {
  server::Reply a, b;
  renderIndex(a);
  renderIndex(b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(support::fieldValue(a.headers, "Content-Type"), "text/html; charset=utf-8");
  ASSERT_TRUE(a.sharedBody);
  EXPECT_EQ(a.sharedBody.get(), b.sharedBody.get());  // built once
  const std::string page = *a.sharedBody;
  EXPECT_TRUE(page.starts_with("<html>"));
  EXPECT_NE(page.find(R"(<form action="/login" method="post">)"), std::string::npos);
  // The rows in order, with their names and placeholders.
  const std::vector<std::string> inOrder = {
      "Authenticate for:",
      R"(name="cross_client" placeholder="list of client-ids")",
      "Extra scopes:",
      R"(name="extra_scopes" placeholder="list of scopes")",
      "Connector ID:",
      R"(name="connector_id" placeholder="connector id")",
      "Request offline access:",
      R"(type="checkbox" name="offline_access" value="yes" checked)",
      R"(<input type="submit" value="Login">)"};
  // The search resumes after the previous match, so a piece that occurs only before its
  // predecessor fails.
  std::size_t at = 0;
  for (const auto& piece : inOrder) {
    const std::size_t found = page.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(PagesTest, TokenPageBlocksAndRefreshForm) {
  // The empty argument before the claims is the refresh token; without one, both its block and the
  // form are left out.
  server::Reply without;
  renderToken(without, "http://127.0.0.1:5555/callback", "id.tok+en", "acc<ess>", "",
              "{\n  \"sub\": \"a&b\"\n}");
  const std::string& page = without.body;
  EXPECT_NE(page.find("<code>id.tok&#43;en</code>"), std::string::npos);
  EXPECT_NE(page.find("<code>acc&lt;ess&gt;</code>"), std::string::npos);
  EXPECT_NE(page.find("<code>{\n  &#34;sub&#34;: &#34;a&amp;b&#34;\n}</code>"), std::string::npos);
  EXPECT_EQ(page.find("Refresh Token:"), std::string::npos);
  EXPECT_EQ(page.find("<form"), std::string::npos);
  EXPECT_LT(page.find("ID Token:"), page.find("Access Token:"));
  EXPECT_LT(page.find("Access Token:"), page.find("Claims:"));
  EXPECT_NE(page.find("white-space: pre-wrap"), std::string::npos);
  EXPECT_NE(page.find("word-wrap: break-word"), std::string::npos);

  server::Reply with;
  renderToken(with, "http://h/cb?a=1&b=2 x", "i", "a", "r\"e+f", "{}");
  const std::string& full = with.body;
  EXPECT_NE(full.find("Refresh Token: <pre><code>r&#34;e&#43;f</code></pre>"), std::string::npos);
  EXPECT_NE(full.find(R"(<form action="http://h/cb?a=1&amp;b=2%20x" method="post">)"),
            std::string::npos);
  // The token appears a second time inside a quoted attribute, where an unescaped quote would end
  // the value after r.
  EXPECT_NE(full.find(R"(<input type="hidden" name="refresh_token" value="r&#34;e&#43;f">)"),
            std::string::npos);
  EXPECT_NE(full.find(R"(<input type="submit" value="Redeem refresh token">)"), std::string::npos);
  EXPECT_LT(full.find("Claims:"), full.find("Refresh Token:"));
  EXPECT_LT(full.find("Refresh Token:"), full.find("<form"));
}

}  // namespace
}  // namespace morvane
