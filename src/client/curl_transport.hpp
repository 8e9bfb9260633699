#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/curl_handles.hpp"
#include "client/http.hpp"

namespace morvane::client {

// The transport over libcurl, driven by the event loop of the coroutine that
// calls it (an io_context): one multi handle per loop runs every transfer on
// the loop's own threads, keeps the connections for reuse and opens at most
// 1,024 at once; further transfers wait in curl's queue. Transfers share one
// DNS cache and one TLS session cache. A request's stop token takes its
// transfer out of the loop at once. Redirects are not followed here; proxies
// come from environmentProxy().
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlSettings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Errors: curl's description of the failure, "TLS handshake timeout",
  // "context canceled" when the request's stop token fired, "<what> timed out
  // after <bound>" when the request's bound was met. A response whose body
  // failed after the status line arrived is returned with bodyError set.
  support::Task<support::Result<Response>> roundTrip(const Request& request) override;

  // Whether curl could be set up for this transport; the error names what
  // failed ("curl: cannot set CURLOPT_...: <reason>"), and every exchange
  // fails with it too.
  support::Result<void> setupError() const;

 private:
  std::shared_ptr<CurlHandles> handles_;
};

// The process's default transport: host roots, HTTP/2 offered, 100 idle
// connections closed after 90 s.
std::shared_ptr<CurlTransport> defaultTransport();

}  // namespace morvane::client
