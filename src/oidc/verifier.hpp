#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oidc/provider.hpp"

namespace morvane::oidc {

// The ID-token verifier as configured at start-up: the audience it expects,
// the issuer, the issuer's keys and the algorithms it allows (empty: the
// verifier's default). Every check stays on; the clock is the system's.
class TokenVerifier {
 public:
  TokenVerifier(std::string clientID, std::string issuer, std::shared_ptr<ProviderKeySet> keySet,
                std::vector<std::string> signingAlgs)
      : clientID_(std::move(clientID)),
        issuer_(std::move(issuer)),
        keySet_(std::move(keySet)),
        signingAlgs_(std::move(signingAlgs)) {}

  const std::string& clientID() const noexcept { return clientID_; }
  const std::string& issuer() const noexcept { return issuer_; }
  const std::shared_ptr<ProviderKeySet>& keySet() const noexcept { return keySet_; }
  const std::vector<std::string>& signingAlgs() const noexcept { return signingAlgs_; }

 private:
  std::string clientID_;
  std::string issuer_;
  std::shared_ptr<ProviderKeySet> keySet_;
  std::vector<std::string> signingAlgs_;
};

}  // namespace morvane::oidc
