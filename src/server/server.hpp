#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/limits.hpp"
#include "server/routes.hpp"
#include "support/error.hpp"

namespace morvane::server {

// The HTTP(S) server: one Asio event loop and thread per core, a session per
// connection on one of them, with keep-alive and pipelining; handlers that
// wait (for the issuer) are coroutines beside their session, on its loop.
// Handlers of large forms run on threads of their own (one fewer than the
// loops), so that the loops go on serving everyone else meanwhile.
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
