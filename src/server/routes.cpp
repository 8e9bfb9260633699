#include "server/routes.hpp"

#include "support/quote.hpp"

namespace morvane::server {
namespace {

std::string cleanSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto& s : segments) out.append("/").append(s);
  return out.empty() ? "/" : out;
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string cleaned = cleanSegments(path);
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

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
  routes_.push_back(std::move(route));
  return {};
}

const RouteTable::Route* RouteTable::longest(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    const bool matches = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
    if (matches && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

RouteTable::Match RouteTable::match(std::string_view path, std::string_view rawQuery) const {
  auto withQuery = [&](std::string target) {
    target = escapePath(target);
    if (!rawQuery.empty()) target.append("?").append(rawQuery);
    return target;
  };
  const std::string canonical = canonicalPath(path);
  if (canonical != path) return Match{nullptr, withQuery(canonical)};
  // "/cb" when only "/cb/" is registered: send the browser into the subtree.
  if (!path.ends_with('/')) {
    const std::string subtree = std::string(path) + "/";
    bool exact = false;
    bool tree = false;
    for (const Route& r : routes_) {
      exact = exact || r.pattern == path;
      tree = tree || r.pattern == subtree;
    }
    if (tree && !exact) return Match{nullptr, withQuery(subtree)};
  }
  return Match{longest(path), {}};
}

}  // namespace morvane::server
