#include "oidc/provider.hpp"

#include <algorithm>
#include <array>

#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::oidc {
namespace {

using support::concat;
using support::fail;
using support::Result;

constexpr std::array<std::string_view, 9> kSupportedAlgs = {
    "RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256", "PS384", "PS512"};

// The media type of a Content-Type value in lower case, or "" when the value
// is malformed: type "/" subtype, then parameters of token "=" token or quoted text.
std::string mediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  const std::string_view type = support::trimSpaceTab(value.substr(0, semi));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !support::isToken(type.substr(0, slash)) ||
      !support::isToken(type.substr(slash + 1))) {
    return {};
  }
  std::string_view params =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!support::trimSpaceTab(params).empty()) {
    params = support::trimSpaceTab(params);
    const std::size_t eq = params.find('=');
    if (eq == std::string_view::npos ||
        !support::isToken(support::trimSpaceTab(params.substr(0, eq))))
      return {};
    params = support::trimSpaceTab(params.substr(eq + 1));
    if (params.starts_with('"')) {
      std::size_t i = 1;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      if (i >= params.size()) return {};
      params.remove_prefix(i + 1);
    } else {
      const std::size_t end = params.find(';');
      if (!support::isToken(support::trimSpaceTab(params.substr(0, end)))) return {};
      params.remove_prefix(end == std::string_view::npos ? params.size() : end);
    }
    params = support::trimSpaceTab(params);
    if (!params.empty()) {
      if (params[0] != ';') return {};
      params.remove_prefix(1);
    }
  }
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

std::string discoveryURL(std::string_view issuer) {
  if (issuer.ends_with('/')) issuer.remove_suffix(1);
  return concat(issuer, "/.well-known/openid-configuration");
}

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
  if (response->bodyError)
    co_return fail(concat("unable to read response body: ", *response->bodyError));
  if (response->status != 200)
    co_return fail(concat(response->statusText(), ": ", support::bodyExcerpt(response->body)));

  ProviderMetadata provider;
  std::string documentIssuer, jwksURL;
  const support::JsonField fields[] = {
      support::stringField("issuer", &documentIssuer),
      support::stringField("authorization_endpoint", &provider.authorizationEndpoint),
      support::stringField("token_endpoint", &provider.tokenEndpoint),
      support::stringField("userinfo_endpoint", &provider.userInfoEndpoint),
      support::stringField("jwks_uri", &jwksURL),
      support::stringListField("id_token_signing_alg_values_supported", &provider.signingAlgs),
  };
  if (auto decoded = support::decodeJsonRecord(response->body, fields); !decoded) {
    const std::string_view contentType = response->header("Content-Type");
    std::string reason =
        mediaType(contentType) == "application/json"
            ? concat("got Content-Type = application/json, but could not unmarshal as JSON: ",
                     decoded.error().message())
            : concat("expected Content-Type = application/json, got ", support::quote(contentType),
                     ": ", decoded.error().message());
    co_return fail(concat("oidc: failed to decode provider discovery object: ", reason));
  }
  if (documentIssuer != issuer) {
    co_return fail(concat("oidc: issuer did not match the issuer returned by provider, expected ",
                          support::quote(issuer), " got ", support::quote(documentIssuer)));
  }
  // The endpoints end up in requests and in the browser's redirect: a control
  // character there could only split a header field or a request line.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{
                                        "authorization_endpoint", &provider.authorizationEndpoint},
                                    {"token_endpoint", &provider.tokenEndpoint},
                                    {"userinfo_endpoint", &provider.userInfoEndpoint},
                                    {"jwks_uri", &jwksURL}}) {
    if (std::any_of(value->begin(), value->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      co_return fail(concat("oidc: ", support::quote(name),
                            " holds a control character: ", support::quote(*value)));
    }
  }
  std::erase_if(provider.signingAlgs, [](const std::string& alg) {
    return std::find(kSupportedAlgs.begin(), kSupportedAlgs.end(), alg) == kSupportedAlgs.end();
  });
  provider.issuer = issuer;
  provider.rawDocument = std::move(response->body);
  provider.keySet =
      std::make_shared<ProviderKeySet>(std::move(jwksURL), std::move(client), keyFetchBound);
  co_return provider;
}

Result<std::vector<std::string>> scopesSupported(const ProviderMetadata& provider) {
  if (provider.rawDocument.empty()) return fail("oidc: claims not set");
  std::vector<std::string> scopes;
  const support::JsonField fields[] = {support::stringListField("scopes_supported", &scopes)};
  if (auto decoded = support::decodeJsonRecord(provider.rawDocument, fields); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return scopes;
}

bool offlineAsScope(const std::vector<std::string>& scopes) {
  return scopes.empty() ||
         std::find(scopes.begin(), scopes.end(), "offline_access") != scopes.end();
}

}  // namespace morvane::oidc
