#pragma once

#include <string>

namespace morvane::testing_support {

// A throwaway CA and a server certificate it issued, all PEM, never touching disk.
// Keys are EC P-256 so that making a fresh PKI per test stays cheap.
struct TestPki {
  std::string caCertPem, caKeyPem;          // self-signed, CA:TRUE, keyCertSign
  std::string serverCertPem, serverKeyPem;  // issued by the CA for localhost, 127.0.0.1 and ::1

  // Throws std::runtime_error when OpenSSL refuses any step.
  static TestPki make(std::string caCommonName = "morvane test CA");
};

// Writes `contents` to a new file in a directory private to this process (removed at exit)
// and returns its path.
std::string writeTempFile(const std::string& contents, const std::string& suffix = ".pem");

}  // namespace morvane::testing_support
