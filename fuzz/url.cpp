// The URL parser: the input is a URL, or a base URL, a NUL and a reference
// to resolve against it. An http(s) URL's text must read back to the same URL.

#include "support/url.hpp"

#include <string_view>

#include "fuzz.hpp"

namespace {

// What a request line may carry: printable ASCII without space and "#".
bool requestLineSafe(std::string_view target) {
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

void exercise(const morvane::support::URL& url) {
  using namespace morvane;
  fuzz::check(requestLineSafe(support::requestTarget(url)),
              "a request target holds no byte a request line cannot carry");
  (void)support::hostName(url);
  (void)support::hostPort(url);
  // The client writes http and https URLs back as text (after redirects).
  if (url.scheme != "http" && url.scheme != "https") return;
  const std::string text = support::urlString(url);
  auto again = support::parseURL(text);
  fuzz::check(again.has_value(), "a URL's text parses again");
  fuzz::check(again->scheme == url.scheme && again->host == url.host &&
                  again->rawPath == url.rawPath && again->rawQuery == url.rawQuery &&
                  again->opaque == url.opaque,
              "a URL's text reads back to the same URL");
  fuzz::check(again->user.has_value() == url.user.has_value() &&
                  (!url.user || (again->user->username == url.user->username &&
                                 again->user->password == url.user->password &&
                                 again->user->hasPassword == url.user->hasPassword)),
              "a URL's text keeps its user information");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 64 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view first = input.substr(0, nul);

  auto url = support::parseURL(first);
  if (!url) {
    fuzz::check(url.error().message().starts_with("parse \""), "errors name the input");
    return 0;
  }
  exercise(*url);
  // References are resolved against URLs that were fetched: a scheme and a host.
  if (nul == std::string_view::npos || url->scheme.empty() || url->host.empty()) return 0;

  auto resolved = support::resolveReference(*url, input.substr(nul + 1));
  if (!resolved) return 0;
  fuzz::check(resolved->rawFragment.empty() && resolved->fragment.empty(),
              "a resolved reference has no fragment");
  fuzz::check(!resolved->scheme.empty(), "a resolved reference is absolute");
  exercise(*resolved);
  return 0;
}
