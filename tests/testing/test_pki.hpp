#pragma once

#include <string>

namespace morvane::testing_support {

// A throwaway CA and a server certificate it issued, all PEM, never touching disk.
// Keys are EC P-256 so that making a fresh PKI per test stays cheap.
struct TestPki {
  std::string caCertPEM, caKeyPEM;          // self-signed, CA:TRUE, keyCertSign
  std::string serverCertPEM, serverKeyPEM;  // issued by the CA for Options::serverNames

  std::string intermediateCertPEM;  // set when the server's issuer is an intermediate CA

  struct Options {
    std::string caCommonName = "morvane test CA";
    bool rsaServerKey = false;  // RSA 2048 for the server instead of P-256
    bool intermediate = false;  // root -> intermediate -> server
    // The server certificate's subject alternative names.
    std::string serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  };
  // Throws std::runtime_error when OpenSSL refuses any step.
  static TestPki make(std::string caCommonName = "morvane test CA");
  static TestPki make(const Options& options);
};

// The same private key in PKCS #8 ("PRIVATE KEY") or in its traditional form
// (PKCS #1 "RSA PRIVATE KEY", SEC 1 "EC PRIVATE KEY").
std::string reencodeKey(const std::string& pem, bool traditional);

// A fresh private key in PKCS #8 PEM: "RSA-<bits>", "P-256", "P-384", "P-521",
// or an OpenSSL key type name ("ED25519", "X25519").
std::string newPrivateKeyPEM(const std::string& kind);

// The public half of a PEM private key, as "PUBLIC KEY" PEM.
std::string publicKeyPEM(const std::string& privatePEM);

// A PEM private key encrypted under `passphrase` ("ENCRYPTED PRIVATE KEY").
std::string encryptedKeyPEM(const std::string& privatePEM, const std::string& passphrase);

// Writes `contents` to a new file in a directory private to this process (removed at exit)
// and returns its path.
std::string writeTempFile(const std::string& contents, const std::string& suffix = ".pem");

}  // namespace morvane::testing_support
