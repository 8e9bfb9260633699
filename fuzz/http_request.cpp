// Whole requests through the server's request reader: the input is the bytes
// a browser sends on one connection, fed to the reader as a session feeds it,
// everything still unread each time more bytes arrive. Requests are read one
// after another as long as the connection would go on, each through the
// route table, the redirect reply and the form-value rule, as the app's
// handlers do.

#include <algorithm>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "fuzz.hpp"
#include "server/http.hpp"
#include "server/request_reader.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

namespace {

const morvane::server::RouteTable& routes() {
  static const morvane::server::RouteTable table = [] {
    morvane::server::RouteTable t;
    for (const char* pattern : {"/", "/login", "/callback", "/static/"}) {
      auto ok = t.handle(pattern, [](morvane::server::Reply&, morvane::server::Request&) {});
      morvane::fuzz::check(ok.has_value(), "the routes register");
    }
    return t;
  }();
  return table;
}

// Feeds `reader` as a session feeds it from its buffer: each time `piece`
// more bytes arrive, all those it has not taken yet. Returns the bytes taken.
std::size_t feed(morvane::server::RequestReader& reader, std::string_view input,
                 std::size_t piece) {
  std::size_t taken = 0;
  for (std::size_t arrived = 0;
       reader.outcome() == morvane::server::RequestReader::Outcome::incomplete &&
       arrived < input.size();) {
    arrived = std::min(input.size(), arrived + piece);
    taken += reader.read(input.substr(taken, arrived - taken));
  }
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  using Outcome = server::RequestReader::Outcome;
  if (size > 1 << 20) return 0;
  std::string_view input = fuzz::text(data, size);
  // Small limits, so that the fuzzer meets them.
  server::ServerLimits limits;
  limits.maxHeaderBytes = 4 << 10;
  limits.maxHeaderFields = 8;
  limits.drainLimit = 1 << 10;

  // The bytes arrive all at once (an input of even length) or a few at a time.
  const std::size_t piece = size % 2 == 0 ? size : 1 + size % 16;

  server::Request request;  // reused, as a connection reuses it
  for (int n = 0; n < 64 && !input.empty(); ++n) {
    server::RequestReader reader(request, limits);
    const std::size_t consumed = feed(reader, input, piece);
    fuzz::check(consumed <= input.size(), "a request takes no more than it is given");
    if (reader.outcome() != Outcome::complete) break;
    fuzz::check((!request.path.empty() && request.path.front() == '/') || request.path == "*",
                "a request path is rooted");
    fuzz::check(request.headers.size() <= limits.maxHeaderFields,
                "a request holds no more fields than the limit");

    const server::RouteTable::Match match = routes().match(request.path, request.rawQuery);
    server::Reply reply;
    if (!match.redirect.empty()) server::redirectReply(reply, request, match.redirect, 301);
    (void)server::crossSiteRefusal(request);
    (void)server::replyFault(reply);
    (void)request.formValue("code");
    (void)request.formValue("refresh_token");
    (void)cookieValue(request, kStateCookie);

    if (!reader.keepAlive() || consumed == 0) break;
    input.remove_prefix(consumed);
  }
  return 0;
}
