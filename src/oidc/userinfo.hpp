#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/issuer_client.hpp"
#include "jose/dpop.hpp"
#include "oidc/verifier.hpp"
#include "support/error.hpp"

namespace morvane::oidc {

// A UserInfo answer is refused past this size, as a token answer is cut there.
inline constexpr std::size_t kMaxUserInfoResponse = 1 << 20;

// How long one UserInfo request may take, redirects included.
inline constexpr std::chrono::milliseconds kUserInfoBound = std::chrono::seconds(30);

// One request to the issuer's UserInfo endpoint (OpenID Connect Core section
// 5.3). The views must outlive the task.
// What the issuer checks read of a UserInfo answer.
struct UserInfoFacts {
  std::string contentType;             // of a 2xx answer; empty before one came
  std::optional<bool> subjectMatches;  // set once the answer's "sub" was compared
  std::string subject;                 // the answer's "sub", when it differed
  std::string_view tlsVersion;         // empty over plain HTTP
};

struct UserInfoRequest {
  std::string_view endpoint;
  std::string_view
      accessToken;  // sent as "Authorization: Bearer <token>" (or DPoP), never in the URL
  // The verified ID token's "sub", which the answer must repeat byte for byte;
  // empty when the grant carried no ID token.
  std::string_view subject;
  std::stop_token stop;  // the browser's request
  std::chrono::milliseconds bound = kUserInfoBound;
  // Set: the token is bound to this key (RFC 9449 section 7): it goes as
  // "Authorization: DPoP <token>" with a proof for each hop whose "ath" is the
  // token's, and a 401 whose DPoP challenge says "use_dpop_nonce" and that
  // carries a DPoP-Nonce the nonces keep is answered by one more request.
  std::shared_ptr<const jose::SigningKey> dpopKey;
  jose::DPoPNonces* nonces = &jose::processDPoPNonces();
  // Set: filled in with what the checks judge, whatever the outcome.
  UserInfoFacts* facts = nullptr;
};

// Asks the UserInfo endpoint about the access token's user and returns the
// claims as a JSON object's text: a JSON answer's body (any JSON media type)
// without the white space around it, or a signed answer's (application/jwt)
// payload once a key of the issuer's key set verified it with an algorithm
// `verifier` allows, its "iss" (when present) is the issuer and its "aud"
// (when present) names the client. Either must be an object with a non-empty
// string "sub", equal to `request.subject` when that is set.
//
// The request keeps to the endpoint's origin: a redirect elsewhere fails
// ("refusing to send the access token to another origin <quoted location>").
//
// Errors, each the cause alone: the client's `Get "<url>": <cause>` (and
// "userinfo request timed out after 30s" when the bound is met); "context
// canceled"; "unable to read response body: <cause>"; "<status line>:
// <excerpt>" for a status outside 2xx, with the WWW-Authenticate challenge in
// between when there is one; an encrypted answer; a Content-Type that is
// neither JSON nor application/jwt; a body that is not a JSON object; a
// missing, empty or different "sub" (both values quoted); the signed answer's
// reading, algorithm, signature, issuer and audience.
// The arguments must outlive the task.
support::Task<support::Result<std::string>> fetchUserInfo(const client::IssuerClient& client,
                                                          const TokenVerifier& verifier,
                                                          const UserInfoRequest& request);

}  // namespace morvane::oidc
