/*
 * Learns what it takes to talk to an issuer from the issuer's own discovery document: discover
 * requests it, decodes it, vets it and hands back one ProviderMetadata. The checks run from the
 * outside in (transport, status, JSON, issuer, endpoints) and the first failure ends the
 * coroutine, so a caller gets a complete record or an error. The raw document stays in the record,
 * where scopesSupported decodes it a second time for the scopes; a list of that kind is what
 * offlineAsScope judges. No signing key is fetched here: the record only carries the key set that
 * will do so.
 */
#include "oidc/provider.hpp"

#include <algorithm>

#include "jose/verify.hpp"
#include "oidc/json_reason.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::oidc {
namespace {

using support::concat;
using support::fail;
using support::Result;

}  // namespace

// Takes off one slash at most: "a/" and "a" give the same result, while "a//" keeps a slash and
// gives "a//.well-known/openid-configuration". The view is a copy, so the caller's issuer is left
// as it was.
std::string discoveryURL(std::string_view issuer) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  return concat(issuer, "/.well-known/openid-configuration");
}

// The issuer and the client are taken by value so that the coroutine frame owns them across the
// wait in send: the issuer is still compared, and the client still handed on, after the answer
// came.
support::Task<Result<ProviderMetadata>> discover(std::string issuer,
                                                 std::shared_ptr<const client::IssuerClient> client,
                                                 std::chrono::milliseconds bound,
                                                 std::chrono::milliseconds keyFetchBound) {
  client::Request request;
  request.url = discoveryURL(issuer);
  request.maxResponseBytes = kMaxDiscoveryDocument;
  request.timeout = bound;
  request.timeoutWhat = "discovery";
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Asked before the status, so that a body that broke off is reported as such and not quoted as
  // the issuer's answer.
  if (response->bodyError)
    co_return fail(concat("unable to read response body: ", *response->bodyError));
  if (response->status != 200)
    co_return fail(concat(response->statusLine(), ": ", support::bodyExcerpt(response->body)));

  ProviderMetadata provider;
  std::string documentIssuer, jwksURL;
  // The table points into the record and two locals, which the decoder fills directly. The issuer
  // goes to a local because it is compared before it counts, the key set's URL because it ends up
  // in the key set and not in the record.
  const support::JSONField fields[] = {
      support::stringField("issuer", &documentIssuer),
      support::stringField("authorization_endpoint", &provider.authorizationEndpoint),
      support::stringField("token_endpoint", &provider.tokenEndpoint),
      support::stringField("userinfo_endpoint", &provider.userInfoEndpoint),
      support::stringField("end_session_endpoint", &provider.endSessionEndpoint),
      support::stringField("pushed_authorization_request_endpoint",
                           &provider.pushedAuthorizationRequestEndpoint),
      support::booleanField("require_pushed_authorization_requests",
                            &provider.requirePushedAuthorizationRequests),
      support::booleanField("authorization_response_iss_parameter_supported",
                            &provider.authorizationResponseISSParameterSupported),
      support::stringListField("token_endpoint_auth_signing_alg_values_supported",
                               &provider.tokenEndpointAuthSigningAlgs),
      support::stringListField("dpop_signing_alg_values_supported", &provider.dpopSigningAlgs),
      support::stringField("introspection_endpoint", &provider.introspectionEndpoint),
      support::stringField("revocation_endpoint", &provider.revocationEndpoint),
      support::stringField("jwks_uri", &jwksURL),
      support::stringListField("id_token_signing_alg_values_supported", &provider.signingAlgs),
  };
  // The Content-Type does not decide whether the body is taken; it only helps to word the reason
  // once decoding has failed.
  if (auto decoded = support::decodeJSONRecord(response->body, fields); !decoded) {
    co_return fail(
        concat("oidc: failed to decode provider discovery object: ",
               jsonDecodeReason(response->header("Content-Type"), support::MediaTypeRule::strict,
                                decoded.error().message())));
  }
  // Compared with the issuer as given, trailing slash included: "a/" and "a" lead to the same
  // document, but a document that says "a" fails a caller who asked for "a/".
  if (documentIssuer != issuer) {
    co_return fail(concat("oidc: issuer did not match the issuer returned by provider, expected ",
                          support::quote(issuer), " got ", support::quote(documentIssuer)));
  }
  // The endpoints end up in requests and in the browser's redirect: a control
  // character there could only split a header field or a request line.
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string*>{"authorization_endpoint",
                                                        &provider.authorizationEndpoint},
        {"token_endpoint", &provider.tokenEndpoint},
        {"userinfo_endpoint", &provider.userInfoEndpoint},
        {"end_session_endpoint", &provider.endSessionEndpoint},
        {"pushed_authorization_request_endpoint", &provider.pushedAuthorizationRequestEndpoint},
        {"introspection_endpoint", &provider.introspectionEndpoint},
        {"revocation_endpoint", &provider.revocationEndpoint},
        {"jwks_uri", &jwksURL}}) {
    // An endpoint that the issuer does not name is an empty string and passes.
    if (support::hasControl(*value)) {
      co_return fail(concat("oidc: ", support::quote(name),
                            " holds a control character: ", support::quote(*value)));
    }
  }
  // The logout form posts the ID token there: only to a web address, never to
  // a script or a relative path of morvane's own.
  if (!provider.endSessionEndpoint.empty()) {
    auto url = support::parseURL(provider.endSessionEndpoint);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      co_return fail(concat("oidc: \"end_session_endpoint\" is not an absolute http or https URL: ",
                            support::quote(provider.endSessionEndpoint)));
    }
  }
  // Names that jose cannot map to an algorithm are dropped, which may leave the list empty. The
  // lists for client assertions and DPoP proofs stay as the issuer wrote them.
  std::erase_if(provider.signingAlgs,
                [](const std::string& alg) { return !jose::algorithmFromName(alg); });
  provider.issuer = issuer;
  // Moved only now, since decoding and the error messages above read the body; scopesSupported
  // depends on this copy.
  provider.rawDocument = std::move(response->body);
  provider.discoveryContentType = std::string(response->header("Content-Type"));
  provider.discoveryTLSVersion = response->tlsVersion;
  // ProviderKeySet must be owned by a shared_ptr, hence make_shared. Its constructor just stores
  // its arguments, so this sends no request. The client is given away here, after its last use.
  provider.keySet =
      std::make_shared<ProviderKeySet>(std::move(jwksURL), std::move(client), keyFetchBound);
  co_return provider;
}

// An empty document means that discovery never filled this record, which is an error and differs
// from a document that lists no scopes.
Result<std::vector<std::string>> scopesSupported(const ProviderMetadata& provider) {
  if (provider.rawDocument.empty()) return fail("oidc: claims not set");
  std::vector<std::string> scopes;
  const support::JSONField fields[] = {support::stringListField("scopes_supported", &scopes)};
  if (auto decoded = support::decodeJSONRecord(provider.rawDocument, fields); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return scopes;
}

// An empty list counts as yes, since the issuer then gave nothing to go by: {} gives true,
// {"openid"} false, {"openid", "offline_access"} true.
bool offlineAsScope(const std::vector<std::string>& scopes) {
  return scopes.empty() ||
         std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end();
}

}  // namespace morvane::oidc
