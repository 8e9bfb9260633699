#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/server.hpp"
#include "testing/test_pki.hpp"

namespace morvane::testing_support {

// A server on 127.0.0.1 (ephemeral port) until the object goes: serve() runs
// on a thread of this object's, which starts the server's other I/O threads
// (one per core in all, unless the limits say how many).
class RunningServer {
 public:
  explicit RunningServer(server::RouteTable routes, server::ServerLimits limits = {},
                         const TestPki* pki = nullptr, std::string keyPEM = {})
      : server_(std::move(routes), limits) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0", pki != nullptr));
    if (pki != nullptr) {
      const auto cert = writeTempFile(pki->serverCertPEM + pki->intermediateCertPEM);
      const auto key = writeTempFile(keyPEM.empty() ? pki->serverKeyPEM : keyPEM);
      auto loaded = server_.loadCertificate(cert, key);
      EXPECT_TRUE(loaded) << loaded.error().message();
    }
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  unsigned short port() const { return server_.port(); }

 private:
  server::Server server_;
  std::thread thread_;
};

}  // namespace morvane::testing_support
