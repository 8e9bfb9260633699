#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/server.hpp"
#include "testing/test_pki.hpp"

namespace morvane::testing_support {

// A server on 127.0.0.1 (ephemeral port) serving from a thread of its own
// until the object goes.
class RunningServer {
 public:
  explicit RunningServer(server::RouteTable routes, server::ServerLimits limits = {},
                         const TestPki* pki = nullptr, std::string keyPem = {})
      : server_(std::move(routes), limits) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0", pki != nullptr));
    if (pki != nullptr) {
      const auto cert = writeTempFile(pki->serverCertPem + pki->intermediateCertPem);
      const auto key = writeTempFile(keyPem.empty() ? pki->serverKeyPem : keyPem);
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
