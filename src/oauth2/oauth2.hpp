#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "client/issuer_client.hpp"
#include "jose/dpop.hpp"
#include "jose/sign.hpp"
#include "support/error.hpp"
#include "support/name_value_pairs.hpp"

// The OAuth 2.0 client of one issuer: the authorization request's URL (with
// PKCE, or pushed first), the code and refresh grants, introspection and
// revocation, each sent through the issuer's client under one bound for the
// whole exchange, with the client authenticated by its secret (HTTP Basic or
// the body, the style found and remembered per token endpoint) or by an
// assertion signed with its key, and DPoP proofs when the login asks for them.

namespace morvane::oauth2 {

// How the client proves itself at the token endpoint.
enum class AuthStyle { autoDetect, inHeader, inParams };

// The client's key for private_key_jwt (OpenID Connect Core section 9, RFC
// 7523 section 2.2): every request that authenticates the client carries an
// assertion signed with it instead of the secret.
struct ClientKey {
  std::shared_ptr<const jose::SigningKey> key;
  jose::SigningAlgorithm alg = jose::SigningAlgorithm::RS256;
  std::string keyID;     // the header's "kid"; empty: left out
  std::string audience;  // the assertion's "aud": the issuer identifier
};

struct OAuthConfig {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string tokenURL;
  std::string redirectURI;
  std::vector<std::string> scopes;
  AuthStyle authStyle = AuthStyle::autoDetect;
  // Set: the client proves itself with an assertion; the secret is not sent
  // and `authStyle` does not apply.
  std::shared_ptr<const ClientKey> clientKey;
  // Set: every request carries a DPoP proof signed with this P-256 key (RFC
  // 9449), so that the tokens it gets are bound to the key.
  std::shared_ptr<const jose::SigningKey> dpopKey;
};

using jose::DPoPNonces;

// The client_assertion_type of a signed assertion (RFC 7523 section 2.2).
inline constexpr std::string_view kJWTBearerAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// How long an assertion is good for, from its "iat".
inline constexpr std::chrono::seconds kAssertionLifetime{60};

// The random bytes of an assertion's "jti".
inline constexpr std::size_t kAssertionIDBytes = 24;

// A fresh client assertion: a compact JWS under the key's algorithm (with
// "kid" when the key has an ID) of {"iss","sub": clientID, "aud": the key's
// audience, "jti": 24 random bytes as base64url, "iat": now, "exp": now + 60}.
// Errors: the signer's, "random generator failed", or "the client ID <quoted>
// is not valid UTF-8, which a client assertion must be".
support::Result<std::string> clientAssertion(const ClientKey& key, std::string_view clientID,
                                             std::chrono::system_clock::time_point now);

// Name=value pairs sorted by name, each side escaped as a query component,
// joined by "&".
std::string encodeParams(support::NameValuePairs params);

// The parameters of an authorization request: access_type (from `extra`),
// client_id, redirect_uri (when set), response_type=code, scope (when any)
// and state (when set), sorted by name.
support::NameValuePairs authCodeParams(const OAuthConfig& config, std::string_view state,
                                       const support::NameValuePairs& extra = {});

// `authURL`, "?" (or "&" when it already holds a "?"), then `params` in their
// order, each name and value escaped as a query component.
std::string authURLWith(std::string_view authURL, const support::NameValuePairs& params);

// The authorization URL: authURLWith of authCodeParams.
std::string authCodeURL(const OAuthConfig& config, std::string_view state,
                        const support::NameValuePairs& extra = {});

// The PKCE "S256" challenge of a code verifier (RFC 7636 section 4.2): the
// unpadded base64url of its SHA-256 digest.
std::string pkceChallenge(std::string_view codeVerifier);

// The members of a token response as received.
using RawMembers = std::variant<nlohmann::json, support::NameValuePairs>;

// One raw member of a token response: a view of the member a JSON body holds
// (the response must outlive it), or the value made from a form-encoded body.
// Reads like an optional JSON value.
class RawMember {
 public:
  RawMember() = default;  // absent
  static RawMember viewOf(const nlohmann::json& held) { return RawMember(&held); }
  static RawMember made(nlohmann::json value) { return RawMember(std::move(value)); }

  bool has_value() const noexcept { return !std::holds_alternative<std::monostate>(value_); }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value().
  const nlohmann::json& operator*() const noexcept {
    if (const auto* held = std::get_if<const nlohmann::json*>(&value_)) return **held;
    return *std::get_if<nlohmann::json>(&value_);
  }
  const nlohmann::json* operator->() const noexcept { return &**this; }

  friend bool operator==(const RawMember& member, const nlohmann::json& value) {
    return member.has_value() && *member == value;
  }

 private:
  explicit RawMember(const nlohmann::json* held) : value_(held) {}
  explicit RawMember(nlohmann::json&& value) : value_(std::move(value)) {}

  std::variant<std::monostate, const nlohmann::json*, nlohmann::json> value_;
};

struct TokenResponse {
  std::string accessToken;
  // A form-encoded answer's access_token that reads as a number (as
  // rawMember reads it): a grant's result, but no token to show or use.
  bool accessTokenIsNumber = false;
  std::string tokenType;
  std::string refreshToken;
  std::optional<std::chrono::system_clock::time_point> expiry;
  // "expires_in" as read (capped), when it set an expiry.
  std::optional<std::int64_t> expiresIn;
  RawMembers rawMembers;
  // What came with the answer: its Cache-Control, and the TLS version it
  // came over (empty over plain HTTP).
  std::string cacheControl;
  std::string_view tlsVersion;
  // How the client authenticated for it: "client_secret_basic",
  // "client_secret_post" or "private_key_jwt".
  std::string_view clientAuthentication;

  // One raw member: for a JSON body its value (absent: none); for a
  // form-encoded body its first value (absent: ""), read as an integer when it
  // has no "." and parses as one, as a number when it has one "." and parses,
  // otherwise as the text. A JSON member is not copied: the result refers to it.
  RawMember rawMember(std::string_view name) const;
};

// Reads a token endpoint answer by its Content-Type. Errors: the JSON reader's
// message, a number-parse error for "expires_in", a form parse error, and
// "oauth2: server response missing access_token".
support::Result<TokenResponse> parseTokenResponse(std::string_view contentType,
                                                  std::string_view body,
                                                  std::chrono::system_clock::time_point now);

// The styles that worked, per token endpoint URL; one lock, never held across
// an exchange.
class AuthStyleCache {
 public:
  std::optional<AuthStyle> lookup(const std::string& tokenURL) const;
  void remember(const std::string& tokenURL, AuthStyle style);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, AuthStyle> styles_;
};

// The process's memory of client-authentication styles.
AuthStyleCache& processAuthStyles();

// How long one grant may take: its requests to the token endpoint, both
// attempts and their redirects together.
inline constexpr std::chrono::milliseconds kTokenExchangeBound = std::chrono::seconds(30);

// What a grant runs under: the issuer's client, the browser request's stop
// and the bound of the whole grant.
struct Exchange {
  const client::IssuerClient& client;
  std::stop_token stop;
  AuthStyleCache& styles = processAuthStyles();
  std::chrono::milliseconds bound = kTokenExchangeBound;
  DPoPNonces& nonces = jose::processDPoPNonces();
};

// With a DPoP key, a 400 whose "error" is "use_dpop_nonce" and that carries a
// DPoP-Nonce the nonces keep is answered by one more request whose proof
// carries that nonce, within the exchange's bound; a second such answer is
// the exchange's error, as the issuer wrote it. A nonce that is not kept
// (too long, a character a nonce may not have) gets no second request.
inline constexpr std::string_view kUseDPoPNonce = "use_dpop_nonce";

// Under automatic detection, a grant refused (4xx) in the HTTP Basic style is
// sent once more with the credentials in the body. When that fails too, the
// error is the second attempt's, then a line that begins with this mark and
// holds the first attempt's error. An issuer's error body is quoted as
// support::bodyExcerpt quotes it.
inline constexpr std::string_view kFirstAttemptMark = "first attempt, with HTTP Basic: ";

// The authorization-code grant. A non-empty `codeVerifier` is sent as
// "code_verifier", the PKCE proof that this client started the login.
// Meeting the exchange's bound fails with `Post "<token URL>": token exchange
// timed out after 30s`. The arguments must outlive the task.
support::Task<support::Result<TokenResponse>> exchangeCode(const Exchange& exchange,
                                                           const OAuthConfig& config,
                                                           std::string_view code,
                                                           std::string_view codeVerifier = {});

// The refresh-token grant, always sent at once. A response without a refresh
// token keeps the one that was sent.
support::Task<support::Result<TokenResponse>> refreshToken(const Exchange& exchange,
                                                           const OAuthConfig& config,
                                                           std::string_view refreshToken);

// The largest token response body that is read; the rest is left unread.
// A pushed authorization request's answer is read under the same bound.
inline constexpr std::size_t kMaxTokenResponse = 1 << 20;

// What a pushed authorization request gave (RFC 9126 section 2.2).
struct PushedRequest {
  std::string requestURI;
  double expiresIn = 0;
  int status = 0;  // 201, or 200 from providers that answer so
};

// What the issuer says of a token (RFC 7662 section 2.2): its answer, a JSON
// object, as it came (without the white space around it), and its "active".
struct Introspection {
  std::string json;
  bool active = false;
  // "exp" of an active token, when it is a number.
  std::optional<std::int64_t> expiresAt;
};

// Asks `endpointURL` about `token` (RFC 7662), with `tokenTypeHint`
// ("access_token", "refresh_token") and client authentication as a grant has
// it, under the exchange's stop and bound. The answer must be a 200 JSON
// object whose "active" is a boolean. Errors begin "oauth2: cannot introspect
// token: ", then the token endpoint's shape (status line, "\nResponse: ", an
// excerpt) or why the answer did not read.
support::Task<support::Result<Introspection>> introspectToken(const Exchange& exchange,
                                                              const OAuthConfig& config,
                                                              std::string_view endpointURL,
                                                              std::string_view token,
                                                              std::string_view tokenTypeHint);

// Asks `endpointURL` to revoke `token` (RFC 7009), likewise. Success is a 200
// (which the issuer answers for an unknown token too). Errors begin "oauth2:
// cannot revoke token: ", then the token endpoint's shape.
support::Task<support::Result<void>> revokeToken(const Exchange& exchange,
                                                 const OAuthConfig& config,
                                                 std::string_view endpointURL,
                                                 std::string_view token,
                                                 std::string_view tokenTypeHint);

// The longest "request_uri" taken: it goes into the browser's redirect.
inline constexpr std::size_t kMaxRequestURI = 8192;

// Pushes an authorization request's parameters to `endpointURL` (RFC 9126),
// with client authentication as a grant has it (the style remembered for the
// token endpoint, detected as a grant detects it, or the assertion), under
// the exchange's stop and bound. Reads "request_uri" (a non-empty string) and
// "expires_in" (a positive number) from a 201 or 200 JSON answer. Errors
// begin "oauth2: cannot push authorization request: ", then the status line,
// "\nResponse: " and an excerpt of the body for any other status, or why
// the answer did not read; meeting the bound fails with `Post "<url>": pushed
// authorization request timed out after 30s`. The arguments must outlive the
// task.
support::Task<support::Result<PushedRequest>> pushAuthorizationRequest(
    const Exchange& exchange, const OAuthConfig& config, std::string_view endpointURL,
    support::NameValuePairs params);

}  // namespace morvane::oauth2
