#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/issuer_client.hpp"
#include "oidc/key_set.hpp"
#include "support/error.hpp"

namespace morvane::oidc {

// The discovered issuer; fixed for the life of the process.
struct ProviderMetadata {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string userInfoEndpoint;
  std::string endSessionEndpoint;  // RP-initiated logout; empty when the issuer names none
  // Pushed authorization requests (RFC 9126); empty when the issuer names none.
  std::string pushedAuthorizationRequestEndpoint;
  bool requirePushedAuthorizationRequests = false;
  // The issuer puts "iss" in its authorization responses (RFC 9207).
  bool authorizationResponseISSParameterSupported = false;
  // What a client assertion may be signed with, as listed (empty: no list).
  std::vector<std::string> tokenEndpointAuthSigningAlgs;
  // Token introspection (RFC 7662) and revocation (RFC 7009); empty when the
  // issuer names none.
  std::string introspectionEndpoint;
  std::string revocationEndpoint;
  // What DPoP proofs may be signed with (RFC 9449 section 5.1), as listed.
  std::vector<std::string> dpopSigningAlgs;
  std::vector<std::string> signingAlgs;
  std::string rawDocument;
  // How discovery answered: its Content-Type, and the TLS version it came
  // over (empty over plain HTTP).
  std::string discoveryContentType;
  std::string_view discoveryTLSVersion;
  std::shared_ptr<ProviderKeySet> keySet;
};

// How long fetching the discovery document may take.
inline constexpr std::chrono::milliseconds kDiscoveryBound = std::chrono::seconds(30);

// The discovery document is refused past this size.
inline constexpr std::size_t kMaxDiscoveryDocument = 16 << 20;

// The URL of the discovery document: the issuer without one trailing "/",
// then "/.well-known/openid-configuration".
std::string discoveryURL(std::string_view issuer);

// Fetches and reads the discovery document of `issuer`. Errors: the client's
// `Get "<url>": <cause>`; "unable to read response body: <cause>"; "<status>:
// <body excerpt>" for a status other than 200 (support::bodyExcerpt); "oidc: failed to decode
// provider discovery object: <reason>"; "oidc: issuer did not match the issuer returned by
// provider, expected <quoted> got <quoted>"; "oidc: <quoted member name> holds a control character:
// <quoted value>" for an endpoint or "jwks_uri" with a byte below 0x20 or DEL; "oidc:
// "end_session_endpoint" is not an absolute http or https URL: <quoted value>"; the
// record decoder's "cannot unmarshal <kind> into <quoted member> of type bool" for a flag
// (authorization_response_iss_parameter_supported, require_pushed_authorization_requests)
// of another type;
// `Get "<url>": discovery timed out after 30s` when `bound` is met. The key
// set's fetches are bound by `keyFetchBound`.
support::Task<support::Result<ProviderMetadata>> discover(
    std::string issuer, std::shared_ptr<const client::IssuerClient> client,
    std::chrono::milliseconds bound = kDiscoveryBound,
    std::chrono::milliseconds keyFetchBound = kKeyFetchBound);

// Reads "scopes_supported" from the raw discovery document. Errors: the JSON
// reader's message; "oidc: claims not set" when there is no document.
support::Result<std::vector<std::string>> scopesSupported(const ProviderMetadata& provider);

// Whether offline access is asked for with the scope "offline_access": when the
// issuer lists no scopes, or lists that one exactly.
bool offlineAsScope(const std::vector<std::string>& scopesSupported);

}  // namespace morvane::oidc
