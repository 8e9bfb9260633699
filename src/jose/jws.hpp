#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jose/jwk.hpp"
#include "support/error.hpp"

namespace morvane::jose {

struct JWS;

struct JWSSignature {
  std::string encodedProtected;  // the protected header's piece as it came
  std::string protectedBytes;    // the protected header as decoded
  nlohmann::json header;         // protected header, completed by the unprotected one
  std::string alg;               // "" when absent
  std::string kid;               // "" when absent
  std::string signature;
  bool b64 = true;  // false: the payload is signed as it is (RFC 7797)

  // The bytes the signature covers.
  std::string signingInput(std::string_view payload) const;
  // Whether `key` verifies this signature over `payload`: "crit" may only
  // list "b64", the algorithm must be one of the nine, the key must fit it.
  bool verifiedBy(const JWK& key, std::string_view payload) const;
  // The same over the JWS's own payload, from the pieces as they came: the
  // reader accepts only canonical base64url, so they are what encoding the
  // decoded bytes again would give, without the work.
  bool verifiedBy(const JWK& key, const JWS& jws) const;

 private:
  bool verifiesInput(const JWK& key, std::string_view input) const;
};

struct JWS {
  std::string payload;
  std::string encodedPayload;  // the payload's piece as it came
  std::vector<JWSSignature> signatures;
};

// Reads a JWS in compact or JSON serialization after removing every white
// space character. The protected header is read strictly: no member twice;
// "alg", "kid" and "nonce" texts; "jwk" a public JSON Web Key; "x5c" parsing
// certificates. An unprotected header may not carry "nonce".
support::Result<JWS> parseJWS(std::string_view text);
// The same, for a reader that has already decoded the compact form's payload
// piece (`text`'s second piece, decoded as base64url once its line breaks
// are skipped): those bytes become the payload instead of a second decoding.
support::Result<JWS> parseJWS(std::string_view text, std::string&& decodedPayload);

}  // namespace morvane::jose
