#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async.hpp"
#include "support/error.hpp"
#include "support/name_value_pairs.hpp"
#include "support/text.hpp"

namespace morvane::client {

// "content-type" -> "Content-Type": each letter after a dash or at the start in
// upper case, the rest in lower case. Names with other than token bytes stay.
std::string canonicalHeaderName(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  support::NameValuePairs headers;
  std::optional<std::string> body;
  // Cancels the exchange, whatever state it is in.
  std::stop_token stop;
  // A response body past this size fails the exchange; 0 means no limit.
  std::size_t maxResponseBytes = 0;
  // Instead of failing, keep the first maxResponseBytes of the body and leave
  // the rest unread.
  bool truncateResponse = false;
  // The request carries a secret (the client secret in a header or its body,
  // an access token): a redirect may not take it to another origin than the
  // one it went to first. `secretWhat` names it in that error.
  bool carriesSecret = false;
  std::string_view secretWhat = "the client secret";
  // A bound on the whole exchange, time queued for a connection included;
  // zero means none. Meeting it fails the exchange with "<timeoutWhat> timed
  // out after 30s" (the bound as written).
  std::chrono::milliseconds timeout{0};
  std::string_view timeoutWhat = "fetch";
  // When set, the moment by which the whole exchange must end, whatever is
  // left of `timeout` (the error still names `timeout`): a redirect, or a
  // second attempt of the same grant, does not start a fresh bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Never sent twice: when a kept connection dies after the request went out
  // and before any answer (the server may close it at any moment), the
  // exchange fails ("the connection ended after the request was sent, with
  // no answer; it is not sent again") instead of sending the request again on
  // another. For requests whose second delivery does harm (a grant spends its
  // code or refresh token).
  bool sendOnce = false;
  // A header field made anew for each hop, redirects included, for a field
  // that names the method and URL it goes with (a DPoP proof, RFC 9449):
  // called before every round trip with that hop's method and URL; its field
  // takes the place of the hop before's. An error fails the exchange.
  using HopField = std::function<support::Result<std::pair<std::string, std::string>>(
      std::string_view method, std::string_view url)>;
  HopField perHopField;
};

struct Response {
  int status = 0;
  std::string reason;  // as received, or the standard phrase when the protocol has none
  int versionMajor = 1;
  int versionMinor = 1;
  // Without the framing fields Content-Length and Transfer-Encoding.
  support::NameValuePairs headers;
  std::string body;
  std::optional<std::uint64_t> contentLength;  // from the Content-Length field
  bool chunked = false;
  bool close = false;  // the connection ends with this response
  // Set when the status and header fields arrived but the body could not be
  // read to its end; `body` then holds what did arrive.
  std::optional<std::string> bodyError;
  // The TLS version the answer came over, as OpenSSL names it ("TLSv1.3");
  // empty over plain HTTP.
  std::string_view tlsVersion;

  std::string_view header(std::string_view name) const noexcept {
    return support::fieldValue(headers, name);
  }
  // The status line's code and reason: "404 Not Found".
  std::string statusLine() const;
};

// One exchange with a server: sends the request, returns the whole response.
// An error is the cause alone ("Failed to connect to ..."); the client puts
// the method and URL in front of it. The request must outlive the task.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual support::Task<support::Result<Response>> roundTrip(const Request& request) = 0;
};

}  // namespace morvane::client
