#include "app/app.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane {
namespace {

using support::concat;
using support::fail;
using support::Result;

// The route table answers a path that is not in canonical form with a redirect
// before any handler runs, so such a callback path could never be reached.
bool isCanonicalPath(std::string_view path) {
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "." || segment == ".." || (segment.empty() && !last)) return false;
    start = end + 1;
  }
  return true;
}

// "/" and "/login" belong to the login page; the callback needs a route of its own.
Result<void> checkCallbackPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/" || path == "/login" || !isCanonicalPath(path)) {
    return fail(concat("redirect-uri path ", support::quote(path),
                       " cannot be used as the callback route"));
  }
  return {};
}

}  // namespace

Result<void> runStartup(app& a, const Settings& settings, std::span<const std::string> positional) {
  if (!positional.empty()) return fail("surplus arguments provided");

  auto redirect = support::parseUrl(a.redirectURI);
  if (!redirect) return std::unexpected(support::wrap("parse redirect-uri", redirect.error()));

  auto listen = support::parseUrl(settings.listen);
  if (!listen) return std::unexpected(support::wrap("parse listen address", listen.error()));

  if (auto ok = checkCallbackPath(redirect->path); !ok) return ok;

  return fail("provider discovery is not available yet");
}

}  // namespace morvane
