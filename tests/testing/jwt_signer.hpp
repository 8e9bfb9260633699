#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "jose/sign.hpp"
#include "support/error.hpp"
#include "support/openssl.hpp"

namespace morvane::testing_support {

// A signing key for tests: makes ID tokens and publishes its public half as a
// JSON Web Key. "RS256"/"PS256" use RSA 2048, "ES256" P-256, "ES512" P-521.
class TestSigner {
 public:
  TestSigner(std::string alg, std::string kid);
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  nlohmann::json publicJWK() const;
  // A compact JWS over `payload` with the header {"alg","kid"} merged with `extraHeader`.
  std::string sign(const std::string& payload,
                   const nlohmann::json& extraHeader = nlohmann::json::object(),
                   bool withKid = true) const;

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }

 private:
  std::string alg_;
  std::string kid_;
  support::PKeyPtr key_;
};

// The claims of a DPoP proof, once its header says "typ" dpop+jwt and "alg"
// ES256 and holds `key`'s public JWK, and the signature verifies with the JWK
// of the header, as a server checks it. Errors say which of these failed.
support::Result<nlohmann::json> dpopProofClaims(std::string_view proof,
                                                const jose::SigningKey& key);

}  // namespace morvane::testing_support
