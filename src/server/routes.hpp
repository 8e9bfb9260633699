#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"
#include "support/error.hpp"

namespace morvane::server {

// The route table. A pattern that ends in "/" matches every path below it, any
// other pattern matches its path exactly; the longest matching pattern wins,
// so "/" catches every path nothing else takes. Methods are not looked at.
class RouteTable {
 public:
  struct Route {
    std::string pattern;
    Handler handler;  // one of the two is set
    AsyncHandler asyncHandler;
  };

  // Errors: an empty pattern, one that does not begin with "/", or a second
  // registration of the same pattern.
  support::Result<void> handle(std::string pattern, Handler handler);
  support::Result<void> handleAsync(std::string pattern, AsyncHandler handler);

  // What a request for `path` gets: a route, or a 301 to `redirect` (the
  // canonical path, or a subtree pattern's path with its final "/"), with the
  // query appended; or neither when nothing matches.
  struct Match {
    const Route* route = nullptr;
    std::string redirect;
  };
  Match match(std::string_view path, std::string_view rawQuery) const;

 private:
  support::Result<void> add(Route route);
  const Route* longest(std::string_view path) const;
  std::vector<Route> routes_;
};

}  // namespace morvane::server
