/*
 * Runs a request through the transport and follows its redirects, one turn of the loop in send for
 * each hop. The request is held by value and rewritten in place for the next hop: method, body,
 * headers and URL. Every check that can refuse a redirect comes before that rewriting, so a
 * refused hop is never sent. The host and origin of the first hop are kept apart, and later
 * targets are measured against them rather than against the hop before.
 */
#include "client/issuer_client.hpp"

#include <algorithm>
#include <optional>

#include "client/curl_transport.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

constexpr int kMaxRedirects = 10;

// Keeps the first byte and lowers the rest: "POST" becomes "Post", and an empty method reads
// "Get".
std::string errorOp(std::string_view method) {
  std::string op(method.empty() ? std::string_view("GET") : method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = support::asciiLower(op[i]);
  }
  return op;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The byte before the shared ending must be a dot: from "example.com", "api.example.com" passes
// and "badexample.com" does not. It works one way only, so a parent domain of the initial host
// fails.
bool sameOrSubdomain(std::string_view initial, std::string_view next) {
  if (initial == next) return true;
  return next.size() > initial.size() && next.ends_with(initial) &&
         next[next.size() - initial.size() - 1] == '.';
}

std::string_view effectivePort(const support::URL& url) {
  const std::string_view port = support::hostPort(url);
  if (!port.empty()) return port;
  return url.scheme == "https" ? "443" : "80";
}

// Scheme, host and port, the port written or implied.
bool sameOrigin(const support::URL& a, const support::URL& b) {
  return a.scheme == b.scheme &&
         support::equalsIgnoreCase(support::hostName(a), support::hostName(b)) &&
         effectivePort(a) == effectivePort(b);
}

// Removes every field of that name. The comparison is exact, so the name must be spelled as the
// request holds it.
void removeHeader(support::NameValuePairs& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
}

}  // namespace

support::Task<Result<Response>> IssuerClient::send(Request request) const {
  // Errors name the method of the original request, whatever redirects made of it.
  const std::string op = errorOp(request.method);
  std::string initialHost;                  // known once a redirect is met
  std::optional<support::URL> firstOrigin;  // where a carried secret may go, likewise
  // One bound for the exchange and all its redirects.
  if (request.timeout.count() > 0 && !request.deadline)
    request.deadline = std::chrono::steady_clock::now() + request.timeout;
  for (int redirects = 0;;) {
    if (request.perHopField) {
      auto field = request.perHopField(request.method, request.url);
      if (!field) {
        co_return fail(concat(op, " ", support::quote(request.url), ": ", field.error().message()));
      }
      // Takes out the field of the hop before, which would otherwise go out beside the new one.
      // This must precede the push_back, which moves the name away.
      removeHeader(request.headers, field->first);
      request.headers.push_back(std::move(*field));
    }
    auto response = co_await transport_->roundTrip(request);
    if (!response)
      co_return fail(
          concat(op, " ", support::quote(request.url), ": ", response.error().message()));
    if (!isRedirect(response->status)) co_return response;
    const std::string_view location = response->header("Location");
    // A redirect that names no target is handed to the caller as an ordinary response.
    if (location.empty()) co_return response;

    // Parsed from the URL of this hop, so a relative Location resolves against the server that
    // sent it and not against the first one.
    auto current = support::parseURL(request.url);
    if (!current) co_return std::unexpected(current.error());
    auto next = support::resolveReference(*current, location);
    if (!next) {
      co_return fail(concat(op, " ", support::quote(request.url),
                            ": failed to parse Location header ", support::quote(location), ": ",
                            next.error().message()));
    }
    if (redirects == 0) {
      initialHost.assign(support::hostName(*current));
      firstOrigin = *current;
    }
    // Counts before it compares: nine redirects are followed and the tenth fails, so at most ten
    // exchanges take place.
    if (++redirects >= kMaxRedirects) {
      co_return fail(concat(op, " ", support::quote(location), ": stopped after ",
                            std::to_string(kMaxRedirects), " redirects"));
    }
    // What the issuer sends over TLS (its keys, its tokens) is never fetched in
    // clear text, whoever asks for it.
    if (current->scheme == "https" && next->scheme == "http") {
      co_return fail(concat(op, " ", support::quote(request.url),
                            ": refusing to follow a redirect from https to http ",
                            support::quote(support::urlString(*next))));
    }
    // Stricter than the Authorization rule further down: for a request that carries a secret, even
    // a subdomain or another port of the first host ends the exchange.
    if (request.carriesSecret && !sameOrigin(*firstOrigin, *next)) {
      co_return fail(concat(op, " ", support::quote(request.url), ": refusing to send ",
                            request.secretWhat, " to another origin ",
                            support::quote(support::urlString(*next))));
    }

    const int status = response->status;
    // The next hop becomes a GET without a body, and the fields that described the body go with
    // it. 307 and 308 keep both: a POST stays a POST and its body is sent again.
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
        request.method != "HEAD") {
      request.method = "GET";
      request.body.reset();
      removeHeader(request.headers, "Content-Type");
      removeHeader(request.headers, "Content-Length");
    }
    // What is removed here stays removed, even if a later hop leads back to the initial host.
    if (!sameOrSubdomain(initialHost, support::hostName(*next))) {
      removeHeader(request.headers, "Authorization");
      removeHeader(request.headers, "Cookie");
    }
    removeHeader(request.headers, "Referer");
    support::URL referer = *current;
    // User information in the URL must not reach the next server through Referer.
    referer.user.reset();
    request.headers.emplace_back("Referer", support::urlString(referer));
    request.url = support::urlString(*next);
  }
}

// Each call makes a new client, but all of them share the process's one transport and so its
// connections.
std::shared_ptr<IssuerClient> defaultClient() {
  return std::make_shared<IssuerClient>(defaultTransport());
}

}  // namespace morvane::client
