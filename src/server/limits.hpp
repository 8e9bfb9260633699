#pragma once

#include <chrono>
#include <cstddef>

namespace morvane::server {

struct ServerLimits {
  std::chrono::milliseconds headerTimeout =
      std::chrono::seconds(30);  // to receive a request's header block
  std::chrono::milliseconds idleTimeout =
      std::chrono::seconds(120);  // between requests on a connection
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  std::size_t maxHeaderBytes = 1 << 20;  // beyond: 431
  std::size_t maxHeaderFields = 100;     // beyond: 431
  std::size_t drainLimit =
      256 << 10;  // a body nobody reads is skipped up to this; beyond, the connection closes
  // What all connections together may hold in their read buffers beyond the
  // first 16 KiB each; a request that would need more is refused (503).
  std::size_t bufferBudget = 128 << 20;
  // What all connections together may hold in the replies they are sending
  // beyond the first 64 KiB each; a reply that would need more is answered
  // 503 instead, and the connection closes.
  std::size_t replyBudget = 128 << 20;
  unsigned ioThreads = 0;  // 0: one per core
};

}  // namespace morvane::server
