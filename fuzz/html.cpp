// HTML escaping and URL normalisation of the token page. Escaped text must
// carry no markup character of its own and read back to the input; a
// normalised URL must be plain and stay as it is when normalised again; and
// no field of the token page may add markup to it.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages.hpp"
#include "fuzz.hpp"
#include "server/http.hpp"
#include "support/html.hpp"

namespace {

constexpr std::array<std::pair<std::string_view, char>, 6> kEntities = {{
    {"&#34;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}, {"&#43;", '+'}, {"&lt;", '<'}, {"&gt;", '>'}}};

// The text an escaped one stands for; false when a markup character stands raw.
bool unescapeHTML(std::string_view escaped, std::string& out) {
  for (std::size_t i = 0; i < escaped.size();) {
    const char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\0') return false;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [entity, character] : kEntities) {
      if (escaped.substr(i).starts_with(entity)) {
        out.push_back(character);
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool plainURL(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') ||
                       std::string_view("-._~!#$&*+,/:;=?@[]").find(c) != std::string_view::npos;
    const bool escape = c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
    if (!plain && !escape) return false;
  }
  return true;
}

std::size_t markup(std::string_view page) {
  std::size_t n = 0;
  for (const char c : page) n += c == '<' || c == '>' || c == '"' || c == '\'';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 64 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);

  std::string escaped;
  support::appendTemplateEscaped(escaped, input);
  std::string back;
  fuzz::check(unescapeHTML(escaped, back), "escaped text has no raw < > \" ' or stray &");
  std::string expected;
  for (const char c : input) {
    if (c == '\0') {
      expected += "\xEF\xBF\xBD";
    } else {
      expected.push_back(c);
    }
  }
  fuzz::check(back == expected, "escaped text reads back to the input");

  std::string normalized;
  appendURLNormalized(normalized, input);
  fuzz::check(plainURL(normalized), "a normalised URL holds only plain bytes and escapes");
  std::string again;
  appendURLNormalized(again, normalized);
  fuzz::check(again == normalized, "normalising twice changes nothing");
  const std::string_view filtered = urlFilter(input);
  fuzz::check(filtered == input || filtered == kRefusedURL, "the filter keeps or refuses");

  // The token page: five fields from the input, split on NUL. Whatever they
  // hold, the page has the markup of a page with plain fields.
  std::vector<std::string_view> f = fuzz::split(input, [](char c) { return c == '\0'; });
  f.resize(5);
  server::Reply page;
  renderToken(page, f[0], f[1], f[2], f[3], f[4]);
  server::Reply plain;
  renderToken(plain, "http://127.0.0.1:5555/callback", "x", "x", f[3].empty() ? "" : "x", "x");
  fuzz::check(markup(page.bodyView()) == markup(plain.bodyView()),
              "no field adds markup to the token page");
  return 0;
}
