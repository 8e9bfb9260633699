#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/http.hpp"

namespace morvane::client {

struct CurlSettings {
  // Offer HTTP/2 over TLS; otherwise speak HTTP/1.1 only.
  bool http2 = true;
  // PEM text of the only roots to trust; absent: the host's roots.
  std::optional<std::string> trustedRootsPEM;
  // Idle connections kept for reuse in all (0: no limit), and how long one may
  // idle (0: no limit).
  long maxIdleConnections = 100;
  long maxIdleSeconds = 90;
};

// The transport over libcurl. Safe for concurrent use. Transfers share one DNS
// cache and one TLS session cache, each behind a short lock that curl takes
// only between network operations. Connections live in pooled easy handles: a
// transfer takes the most recently used handle, with its open connections, and
// gives it back afterwards, so no connection is ever used by two threads.
// Redirects are not followed here; proxies come from environmentProxy().
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlSettings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Errors: curl's description of the failure, "TLS handshake timeout",
  // "context canceled" when the request's stop token fired. A response whose
  // body failed after the status line arrived is returned with bodyError set.
  support::Result<Response> roundTrip(const Request& request) override;

 private:
  struct Share;
  void* takeHandle();
  void configure(void* handle);
  void returnHandle(void* handle);

  CurlSettings settings_;
  std::unique_ptr<Share> share_;
  std::mutex idleMutex_;
  std::vector<void*> idleHandles_;
};

// The process's default transport: host roots, HTTP/2 offered, 100 idle
// connections closed after 90 s.
std::shared_ptr<Transport> defaultTransport();

}  // namespace morvane::client
