#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/routes.hpp"
#include "support/error.hpp"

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
  unsigned ioThreads = 0;  // 0: one per core
};

// What reading one request from a buffer comes to (see readRequest).
struct RequestRead {
  enum class Outcome {
    complete,        // a whole request: the handler would run
    incomplete,      // the bytes end before the request does
    badRequest,      // answered 400, then the connection closes
    headerTooLarge,  // answered 431, then the connection closes
    dropped,         // the connection closes without an answer (a broken body)
    overloaded,      // answered 503 (the connections hold too much at once), then it closes
  };
  Outcome outcome = Outcome::incomplete;
  std::size_t consumed = 0;  // bytes of the buffer the request took
  bool keepAlive = false;    // for a complete request: whether the connection goes on
};

// Reads one request from the front of `bytes` into `request` through the
// RequestReader (server/request_reader.hpp) the sessions feed from their
// sockets, under the same limits: the header block, the target, then the body
// (kept for a form body, skipped otherwise, too large past its limit). This
// feeds it from memory, for tests and fuzzing.
RequestRead readRequest(std::string_view bytes, Request& request, const ServerLimits& limits = {});

// The HTTP(S) server: one Asio I/O thread per core, a session per connection
// with keep-alive and pipelining on a strand of its own; handlers that wait
// (for the issuer) are coroutines beside their session, on the same threads.
class Server {
 public:
  explicit Server(RouteTable routes, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket at "host:port" (an empty host: every
  // interface; IPv6 literals in brackets). An empty address listens at the
  // scheme's port. Errors read "listen tcp <address>: <cause>".
  support::Result<void> listen(std::string_view address, bool https);

  // Loads the server certificate (then its chain) and the matching private key
  // (PKCS #1, PKCS #8 or SEC 1), all PEM. Errors: "open <file>: <cause>",
  // "tls: failed to find any PEM data in certificate input", "tls: failed to
  // find any PEM data in key input", "tls: private key does not match public key".
  support::Result<void> loadCertificate(const std::string& certFile, const std::string& keyFile);

  // Serves until the server fails or stop() is called; returns why it ended.
  support::Error serve();

  // Ends serve(); for tests.
  void stop();

  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::server
