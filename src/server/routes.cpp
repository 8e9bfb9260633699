/*
 * Keeps the registered patterns in a flat list and scans it for each lookup, so the order of
 * registration does not change the result. Both ways of registering pass through one check that
 * keeps patterns rooted and unique. A lookup settles redirects before it picks a route. Matches
 * point into the list, which may move as it grows, so registration has to be over before a match
 * is held.
 */
#include "server/routes.hpp"

#include "support/percent.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

// What a path in a Location field may hold as it is.
constexpr support::PercentEscaping kLocationPathEscaping{
    .keep = support::ByteSet::alnumAnd("-._~!$&'()*+,;=:@/")};

}  // namespace

support::Result<void> RouteTable::handle(std::string pattern, Handler handler) {
  return add(Route{std::move(pattern), std::move(handler), nullptr});
}

support::Result<void> RouteTable::handleAsync(std::string pattern, AsyncHandler handler) {
  return add(Route{std::move(pattern), nullptr, std::move(handler)});
}

support::Result<void> RouteTable::add(Route route) {
  const std::string& pattern = route.pattern;
  if (pattern.empty() || pattern[0] != '/') {
    return support::fail(support::concat("invalid route pattern ", support::quote(pattern)));
  }
  for (const Route& r : routes_) {
    if (r.pattern == pattern) {
      return support::fail(
          support::concat("route pattern ", support::quote(pattern), " registered twice"));
    }
  }
  // The reference to the pattern looks into this route, so the move comes after its last use.
  routes_.push_back(std::move(route));
  return {};
}

const RouteTable::Route* RouteTable::longest(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    const bool matches = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
    // Two different patterns of equal length cannot both match one path, so a strict comparison
    // leaves no ties.
    if (matches && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

RouteTable::Match RouteTable::match(std::string_view path, std::string_view rawQuery) const {
  auto withQuery = [&](std::string_view to) {
    std::string target;
    target.reserve(to.size() + 1 + rawQuery.size());
    // Only the path is escaped: the query is still in its raw form, and a "%20" in it would
    // otherwise become "%2520".
    support::appendPercentEscaped(target, to, kLocationPathEscaping);
    if (!rawQuery.empty()) target.append("?").append(rawQuery);
    return target;
  };
  if (!support::isCanonicalPath(path))
    return Match{nullptr, withQuery(support::canonicalPath(path))};
  // "/cb" when only "/cb/" is registered: send the browser into the subtree.
  if (!path.ends_with('/')) {
    const std::string subtree = std::string(path) + "/";
    bool exact = false;
    bool tree = false;
    for (const Route& r : routes_) {
      exact = exact || r.pattern == path;
      tree = tree || r.pattern == subtree;
    }
    // With only "/cb/" registered, "/cb" and query "x=1" redirect to "/cb/?x=1"; with "/cb"
    // registered too, its own route answers.
    if (tree && !exact) return Match{nullptr, withQuery(subtree)};
  }
  return Match{longest(path), {}};
}

}  // namespace morvane::server
