#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/key_set.hpp"
#include "support/error.hpp"

namespace morvane::oidc {

struct VerifiedIDToken {
  std::string issuer;
  std::vector<std::string> audience;
  std::string subject;
  std::int64_t expiry = 0;  // seconds since 1970
  std::int64_t issuedAt = 0;
  std::optional<std::int64_t> authTime;  // "auth_time", when the token carries it
  std::string accessTokenHash;
  std::string algorithm;
  std::string keyID;            // the header's "kid"; empty when absent
  std::string authorizedParty;  // "azp"; empty when absent
  std::string claims;           // the payload exactly as decoded
};

// How far the issuer's clock may run ahead of ours: "nbf" may lie this far in
// the future, and an "auth_time" checked against a max_age this far in the past.
inline constexpr std::chrono::seconds kClockLeeway{300};

// What a login holds its ID token to beyond the verifier's own checks.
struct IDTokenExpectations {
  std::string_view nonce;  // the "nonce" the token must carry; none when empty
  // The max_age the login asked for: the token's "auth_time" must lie no
  // further back than this, nor ahead of now, give or take kClockLeeway.
  std::optional<std::int64_t> maxAge;
  // An "exp" in the past passes (a token read again later, to compare a
  // refreshed one with).
  bool ignoreExpiry = false;
};

// The ID-token verifier as configured at start-up: the audience it expects,
// the issuer, the issuer's keys and the algorithms it allows (empty: "RS256").
// Every check is on; the clock is the system's.
class TokenVerifier {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  TokenVerifier(std::string clientID, std::string issuer, std::shared_ptr<ProviderKeySet> keySet,
                std::vector<std::string> signingAlgs, Clock clock = &std::chrono::system_clock::now)
      : clientID_(std::move(clientID)),
        issuer_(std::move(issuer)),
        keySet_(std::move(keySet)),
        signingAlgs_(std::move(signingAlgs)),
        clock_(std::move(clock)) {}

  const std::string& clientID() const noexcept { return clientID_; }
  const std::string& issuer() const noexcept { return issuer_; }
  const std::shared_ptr<ProviderKeySet>& keySet() const noexcept { return keySet_; }
  const std::vector<std::string>& signingAlgs() const noexcept { return signingAlgs_; }
  // The algorithms a signature may use: the configured ones, or "RS256" alone.
  const std::vector<std::string>& allowedAlgs() const noexcept;

  // Checks the claims (payload, the required "sub" and "iat", distributed
  // claims, issuer, audience, expiry, not-before) before any signature work,
  // then the JWS, its algorithm and its signature, then what `expect` asks.
  // The error texts are the ones users see. `rawIDToken` and the nonce
  // `expect` refers to must outlive the task.
  support::Task<support::Result<VerifiedIDToken>> verify(std::stop_token stop,
                                                         std::string_view rawIDToken,
                                                         IDTokenExpectations expect = {}) const;

 private:
  std::string clientID_;
  std::string issuer_;
  std::shared_ptr<ProviderKeySet> keySet_;
  std::vector<std::string> signingAlgs_;
  Clock clock_;
};

}  // namespace morvane::oidc
