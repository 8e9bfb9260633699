#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jose/verify.hpp"
#include "support/error.hpp"
#include "support/openssl.hpp"

namespace morvane::jose {

// One JSON Web Key, read strictly. Key material is an OpenSSL key for RSA, EC
// and OKP keys, and the raw bytes of an "oct" key.
struct JWK {
  enum class Type { rsa, ec, okp, oct };
  Type type = Type::rsa;
  std::string kid;
  std::string alg;  // read, never consulted
  std::string use;  // read, never consulted
  bool isPrivate = false;
  support::PKeyPtr key;                   // absent for "oct"
  std::string symmetric;                  // "oct" only
  std::vector<std::string> certificates;  // "x5c", DER
  std::string x5tSHA1;
  std::string x5tSHA256;

  // Whether this key verifies `signature` over `input`: only public RSA and EC
  // keys verify anything.
  bool verifies(Algorithm alg, std::string_view input, std::string_view signature) const;
};

// Reads one key from a JSON object text: names matched exactly, no member
// twice, byte members unpadded base64url. RSA needs "n" and "e"; EC a "crv" of
// P-256, P-384 or P-521 with "x" and "y" of the curve's size and on it; OKP
// "crv" Ed25519 and "x"; oct "k" and no "x5c". A "d" makes a key private, and a
// private key must be complete. "x5c" certificates must parse and the first
// must hold the key; "x5t" and "x5t#S256" must be digests of that certificate.
support::Result<JWK> parseJWK(std::string_view json);

// Reads one key from a JSON value already read, by the rules of parseJWK
// (the value's members are unique, as a JSON object holds them).
support::Result<JWK> jwkFromJSON(const nlohmann::json& key);

// Reads a key set document: an object whose "keys" (any letter case, exact
// name preferred) lists the keys; absent or null "keys", or a null document,
// give no keys. One bad key fails the whole document.
support::Result<std::vector<JWK>> parseJWKS(std::string_view document);

}  // namespace morvane::jose
