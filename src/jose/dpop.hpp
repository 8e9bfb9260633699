#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jose/sign.hpp"
#include "support/error.hpp"

namespace morvane::jose {

// What a DPoP proof (RFC 9449 section 4.2) is made for: the request's method
// and URL, and for a request that carries an access token, that token; a
// nonce the server gave, when it gave one.
struct DPoPRequest {
  std::string_view method;
  std::string_view url;          // the proof's "htu" leaves out its query and fragment
  std::string_view accessToken;  // empty: no "ath"
  std::string_view nonce;        // empty: no "nonce"
};

// A fresh DPoP proof: a compact JWS with header {"typ":"dpop+jwt","alg":"ES256",
// "jwk": the key's public members} and claims "jti" (24 random bytes as
// base64url), "htm", "htu", "iat" (`now`), and "ath" (the unpadded base64url
// SHA-256 of the access token) and "nonce" when given. Errors: a key that is
// not P-256, "random generator failed", texts that are not UTF-8, OpenSSL's
// refusal.
support::Result<std::string> dpopProof(const SigningKey& key, const DPoPRequest& request,
                                       std::chrono::system_clock::time_point now);

// The latest DPoP nonce of each server origin (RFC 9449 section 8), which the
// proofs to that origin carry from then on. Bounded: at most kMaxOrigins
// origins (the one longest unchanged goes first), a nonce of at most
// kMaxNonce bytes of the characters RFC 9449 gives it (printable ASCII but
// space, '"' and backslash). One lock, never held across an exchange.
class DPoPNonces {
 public:
  static constexpr std::size_t kMaxOrigins = 64;
  static constexpr std::size_t kMaxNonce = 1024;

  // The nonce kept for the origin of `url`; "" when none.
  std::string lookup(std::string_view url) const;
  // Keeps `nonce` for the origin of `url`. Errors, the nonce not kept: "the
  // DPoP-Nonce is <n> bytes long; at most 1024 are taken", "the DPoP-Nonce
  // holds a character a nonce may not have: <quoted>", or the URL's parse error.
  support::Result<void> remember(std::string_view url, std::string_view nonce);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;  // longest unchanged first
};

// The process's DPoP nonces.
DPoPNonces& processDPoPNonces();

// The "DPoP" header field of each hop of a request (a client::Request's
// perHopField): a fresh proof for the hop's method and URL, with the nonce
// kept for its origin, and "ath" for `accessToken` when it is not empty. The
// key and the nonces must outlive the request; the token is copied.
using DPoPField = std::function<support::Result<std::pair<std::string, std::string>>(
    std::string_view method, std::string_view url)>;
DPoPField dpopField(std::shared_ptr<const SigningKey> key, DPoPNonces& nonces,
                    std::string accessToken = {});

}  // namespace morvane::jose
