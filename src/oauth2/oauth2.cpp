#include "oauth2/oauth2.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "jose/digest.hpp"
#include "jose/dpop.hpp"
#include "support/base64.hpp"
#include "support/form.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::oauth2 {
namespace {

using support::concat;
using support::fail;
using support::Result;

// The moment `seconds` after `now`, held within what the clock can count (its
// nanoseconds in 64 bits, some 292 years either side of 1970): an absurd
// "expires_in" gives the clock's first or last moment instead of overflowing.
std::chrono::system_clock::time_point expiryAfter(std::chrono::system_clock::time_point now,
                                                  std::int64_t seconds) {
  using Clock = std::chrono::system_clock;
  const std::int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t last =
      std::chrono::floor<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()).count();
  const std::int64_t first =
      std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min().time_since_epoch()).count();
  if (seconds > last || seconds >= last - nowSeconds) return Clock::time_point::max();
  if (seconds < first || seconds <= first - nowSeconds) return Clock::time_point::min();
  return now + std::chrono::seconds(seconds);
}

// "expires_in": a JSON number or a string holding one, which must be a base-10
// integer in 64 bits; capped at 2147483647. 0 means no expiry.
Result<std::int64_t> readExpiresIn(const nlohmann::json& value) {
  std::string literal;
  if (value.is_string()) {
    literal = value.get<std::string>();
    if (!support::isJSONNumberLiteral(literal)) {
      return fail(concat("invalid number literal, trying to unmarshal ",
                         support::quote(value.dump()), " into Number"));
    }
  } else if (value.is_number_integer()) {
    literal = value.dump();
  } else if (value.is_number_float()) {
    literal = value.dump();
  } else {
    return fail(
        concat("cannot unmarshal ", value.type_name(), " into \"expires_in\" of type number"));
  }
  bool outOfRange = false;
  auto parsed =
      value.is_number_float() ? std::nullopt : support::parseInteger(literal, &outOfRange);
  if (!parsed) {
    return fail(concat("parsing ", support::quote(literal),
                       outOfRange ? ": value out of range" : ": invalid syntax"));
  }
  return std::min<std::int64_t>(*parsed, std::numeric_limits<std::int32_t>::max());
}

// A form-encoded member's value as a number, as rawMember reads it: an
// integer without a ".", a number with one, the spaces around it aside.
std::optional<nlohmann::json> formNumber(std::string_view value) {
  const std::string_view trimmed = support::trimASCIISpace(value);
  const std::size_t dots =
      static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '.'));
  if (dots == 0) {
    if (auto i = support::parseInteger(trimmed)) return nlohmann::json(*i);
  } else if (dots == 1) {
    double d = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size()) return nlohmann::json(d);
  }
  return std::nullopt;
}

Result<TokenResponse> parseJSONBody(std::string_view body,
                                    std::chrono::system_clock::time_point now) {
  auto parsed = support::parseJSONObject(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  nlohmann::json document = std::move(*parsed);
  TokenResponse token;
  for (auto [name, target] :
       {std::pair<std::string_view, std::string*>{"access_token", &token.accessToken},
        {"token_type", &token.tokenType},
        {"refresh_token", &token.refreshToken}}) {
    auto text = support::stringMember(document, name);
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  if (const nlohmann::json* expires = support::findMember(document, "expires_in");
      expires != nullptr && !expires->is_null()) {
    auto seconds = readExpiresIn(*expires);
    if (!seconds) return std::unexpected(seconds.error());
    if (*seconds != 0) {
      token.expiry = expiryAfter(now, *seconds);
      token.expiresIn = *seconds;
    }
  }
  token.rawMembers = std::move(document);
  return token;
}

Result<TokenResponse> parseFormBody(std::string_view body,
                                    std::chrono::system_clock::time_point now) {
  support::NameValuePairs members;
  // Unlike a request's form, a token response with one bad pair is refused whole.
  std::string nameScratch, valueScratch;
  support::QueryPieces pieces(body);
  for (std::string_view pair; pieces.next(pair);) {
    if (pair.find(';') != std::string_view::npos)
      return fail("invalid semicolon separator in query");
    std::string_view name, value;
    if (!support::decodeQueryPair(pair, nameScratch, valueScratch, name, value)) {
      const std::size_t pct = pair.find('%');
      return fail(concat("invalid URL escape ",
                         support::quote(pair.substr(pct == std::string_view::npos ? 0 : pct, 3))));
    }
    members.emplace_back(name, value);
  }
  TokenResponse token;
  token.accessToken = support::firstValue(members, "access_token");
  token.accessTokenIsNumber = formNumber(token.accessToken).has_value();
  token.tokenType = support::firstValue(members, "token_type");
  token.refreshToken = support::firstValue(members, "refresh_token");
  if (auto seconds = support::parseInteger(support::firstValue(members, "expires_in"));
      seconds && *seconds != 0) {
    token.expiry = expiryAfter(now, *seconds);
    token.expiresIn = *seconds;
  }
  token.rawMembers = std::move(members);
  return token;
}

// name=value, each escaped as a query component.
void appendPair(std::string& out, std::string_view name, std::string_view value) {
  support::appendQueryEscaped(out, name);
  out.push_back('=');
  support::appendQueryEscaped(out, value);
}

// What one request to an endpoint that authenticates the client gave: the
// value read from the answer or the error, and the status of the issuer's
// answer (0 when none came: a transport error, the bound, a browser that
// left).
template <class T>
struct Attempt {
  Result<T> value;
  int status = 0;
};

// An endpoint that authenticates the client, as its requests and errors name it.
struct Endpoint {
  std::string_view url;
  std::string_view timeoutWhat;  // "token exchange"
  std::string_view errorPrefix;  // "oauth2: cannot fetch token: "
  // What the answer must be to be read (any 2xx when empty).
  std::span<const int> readStatuses;
  // A request that spends what it carries (a code, a refresh token).
  bool sendOnce = false;
  // Why an answer did not read is told after `errorPrefix`; a token answer's
  // reasons have always stood on their own.
  bool prefixReadErrors = true;
};

bool hasParam(const support::NameValuePairs& params, std::string_view name) {
  return std::ranges::any_of(params, [&](const auto& p) { return p.first == name; });
}

// Puts the client's credentials on a request in `style`, or its signed
// assertion when it has a key.
Result<void> authenticate(client::Request& request, support::NameValuePairs& params,
                          const OAuthConfig& config, AuthStyle style) {
  if (config.clientKey) {
    auto assertion =
        clientAssertion(*config.clientKey, config.clientID, std::chrono::system_clock::now());
    if (!assertion) return std::unexpected(std::move(assertion.error()));
    if (!config.clientID.empty() && !hasParam(params, "client_id"))
      params.emplace_back("client_id", config.clientID);
    params.emplace_back("client_assertion_type", kJWTBearerAssertionType);
    params.emplace_back("client_assertion", std::move(*assertion));
    request.carriesSecret = true;
    request.secretWhat = "the client assertion";
    return {};
  }
  if (style == AuthStyle::inHeader) {
    request.headers.emplace_back(
        "Authorization",
        concat("Basic ", support::encodeBase64(concat(support::queryEscape(config.clientID), ":",
                                                      support::queryEscape(config.clientSecret)),
                                               support::kBase64Std)));
  } else {
    if (!config.clientID.empty() && !hasParam(params, "client_id"))
      params.emplace_back("client_id", config.clientID);
    if (!config.clientSecret.empty()) params.emplace_back("client_secret", config.clientSecret);
  }
  request.carriesSecret = style == AuthStyle::inHeader || !config.clientSecret.empty();
  return {};
}

// Whether an answer asks for a DPoP nonce (RFC 9449 section 8).
bool asksForNonce(const client::Response& response) {
  if (response.status != 400) return false;
  auto parsed = support::parseJSONObject(response.body);
  if (!parsed) return false;
  const nlohmann::json* error = support::findMember(*parsed, "error");
  return error != nullptr && error->is_string() && *error == kUseDPoPNonce;
}

// Sends one request in one style and reads the answer with `read`.
template <class T, class Read>
support::Task<Attempt<T>> attempt(const Exchange& exchange, const OAuthConfig& config,
                                  const Endpoint& endpoint, support::NameValuePairs params,
                                  AuthStyle style,
                                  std::optional<std::chrono::steady_clock::time_point> deadline,
                                  const Read& read) {
  // Set by the first round; a default answer costs no allocation on the way.
  Result<client::Response> response;
  // A second request only when the issuer asks for a DPoP nonce.
  for (int round = 0; round < 2; ++round) {
    client::Request request;
    request.method = "POST";
    request.url = endpoint.url;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The first of two rounds keeps the parameters for the second.
    support::NameValuePairs sent;
    if (config.dpopKey && round == 0) {
      sent = params;
    } else {
      sent = std::move(params);
    }
    if (auto ok = authenticate(request, sent, config, style); !ok)
      co_return Attempt<T>{fail(concat(endpoint.errorPrefix, ok.error().message()))};
    request.body = encodeParams(std::move(sent));
    request.stop = exchange.stop;
    request.maxResponseBytes = kMaxTokenResponse;
    request.truncateResponse = true;
    request.timeout = exchange.bound;
    request.timeoutWhat = endpoint.timeoutWhat;
    request.deadline = deadline;
    request.sendOnce = endpoint.sendOnce;
    if (config.dpopKey) request.perHopField = jose::dpopField(config.dpopKey, exchange.nonces);

    response = co_await exchange.client.send(std::move(request));
    if (!response || !config.dpopKey) break;
    const std::string_view nonce = response->header("DPoP-Nonce");
    if (nonce.empty()) break;
    // A nonce the store refuses is not sent back: the issuer's answer stands.
    const bool kept = exchange.nonces.remember(endpoint.url, nonce).has_value();
    if (!kept || round > 0 || response->bodyError || !asksForNonce(*response)) break;
  }
  if (!response) {
    if (exchange.stop.stop_requested()) co_return Attempt<T>{fail("context canceled")};
    co_return Attempt<T>{std::unexpected(std::move(response.error()))};
  }
  const int status = response->status;
  if (response->bodyError)
    co_return Attempt<T>{fail(concat(endpoint.errorPrefix, *response->bodyError)), status};
  const bool readable =
      endpoint.readStatuses.empty()
          ? status >= 200 && status <= 299
          : std::ranges::find(endpoint.readStatuses, status) != endpoint.readStatuses.end();
  if (!readable) {
    // The body is the issuer's and may be megabytes long: an excerpt.
    co_return Attempt<T>{fail(concat(endpoint.errorPrefix, response->statusLine(),
                                     "\nResponse: ", support::bodyExcerpt(response->body))),
                         status};
  }
  Result<T> value = read(*response);
  if (!value && endpoint.prefixReadErrors)
    value = fail(concat(endpoint.errorPrefix, value.error().message()));
  co_return Attempt<T>{std::move(value), status};
}

// One request to an endpoint that authenticates the client, in the style
// that config asks for, the one remembered for the token endpoint, or found
// by trying HTTP Basic first and the body after a refusal. With a client key,
// one request with the assertion.
template <class T, class Read>
support::Task<Result<T>> sendAuthenticated(const Exchange& exchange, const OAuthConfig& config,
                                           Endpoint endpoint, support::NameValuePairs params,
                                           Read read) {
  // The endpoint must be a usable URL before anything is sent.
  if (auto url = support::parseURL(endpoint.url); !url) co_return std::unexpected(url.error());

  // One bound for the exchange, both attempts and their redirects included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (exchange.bound.count() > 0) deadline = std::chrono::steady_clock::now() + exchange.bound;
  std::optional<AuthStyle> style;
  if (config.clientKey || config.authStyle != AuthStyle::autoDetect) {
    style = config.authStyle;
  } else {
    style = exchange.styles.lookup(config.tokenURL);
  }
  // A token answer keeps how the client authenticated to get it.
  const auto authenticated = [&](Result<T>& value, AuthStyle used) {
    if constexpr (std::is_same_v<T, TokenResponse>) {
      if (value) {
        value->clientAuthentication = config.clientKey              ? "private_key_jwt"
                                      : used == AuthStyle::inParams ? "client_secret_post"
                                                                    : "client_secret_basic";
      }
    }
    return std::move(value);
  };
  if (style) {
    Attempt<T> only =
        co_await attempt<T>(exchange, config, endpoint, std::move(params), *style, deadline, read);
    co_return authenticated(only.value, *style);
  }
  Attempt<T> first =
      co_await attempt<T>(exchange, config, endpoint, params, AuthStyle::inHeader, deadline, read);
  if (first.value) {
    exchange.styles.remember(config.tokenURL, AuthStyle::inHeader);
    co_return authenticated(first.value, AuthStyle::inHeader);
  }
  // Only a refusal (4xx) can be about how the client authenticated. After a
  // 5xx, a transport error, the bound or an answer that did not read, the
  // issuer may already have spent the code: sending it again would only put
  // an invalid_grant in the place of the issuer's own error.
  const bool styleMayBeAtFault =
      first.status >= 400 && first.status <= 499 && !exchange.stop.stop_requested();
  if (!styleMayBeAtFault) co_return std::move(first.value);
  Attempt<T> second = co_await attempt<T>(exchange, config, endpoint, std::move(params),
                                          AuthStyle::inParams, deadline, read);
  if (second.value) {
    exchange.styles.remember(config.tokenURL, AuthStyle::inParams);
    co_return authenticated(second.value, AuthStyle::inParams);
  }
  // The last error first, as scripts read it; the first attempt's after it.
  co_return fail(concat(second.value.error().message(), "\n", kFirstAttemptMark,
                        first.value.error().message()));
}

support::Task<Result<TokenResponse>> grant(const Exchange& exchange, const OAuthConfig& config,
                                           support::NameValuePairs params) {
  const Endpoint endpoint{.url = config.tokenURL,
                          .timeoutWhat = "token exchange",
                          .errorPrefix = "oauth2: cannot fetch token: ",
                          // A code or refresh token delivered twice may cost every token it gave.
                          .sendOnce = true,
                          .prefixReadErrors = false};
  co_return co_await sendAuthenticated<TokenResponse>(
      exchange, config, endpoint, std::move(params), [](const client::Response& response) {
        auto token = parseTokenResponse(response.header("Content-Type"), response.body,
                                        std::chrono::system_clock::now());
        if (token) {
          token->cacheControl = std::string(response.header("Cache-Control"));
          token->tlsVersion = response.tlsVersion;
        }
        return token;
      });
}

// The statuses of a pushed request's answer (RFC 9126 section 2.2 names 201;
// some providers answer 200).
constexpr int kPushedStatuses[] = {201, 200};

Result<PushedRequest> readPushedAnswer(const client::Response& response) {
  auto parsed = support::parseJSONObject(response.body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PushedRequest pushed;
  pushed.status = response.status;
  const nlohmann::json* uri = support::findMember(*parsed, "request_uri");
  if (uri == nullptr || !uri->is_string() || uri->get_ref<const std::string&>().empty())
    return fail("the answer holds no \"request_uri\" string");
  pushed.requestURI = uri->get<std::string>();
  if (pushed.requestURI.size() > kMaxRequestURI) {
    return fail(concat("\"request_uri\" is ", std::to_string(pushed.requestURI.size()),
                       " bytes long; at most ", std::to_string(kMaxRequestURI), " are taken"));
  }
  const nlohmann::json* expires = support::findMember(*parsed, "expires_in");
  if (expires == nullptr || !expires->is_number() || !(expires->get<double>() > 0)) {
    return fail(concat(
        "\"expires_in\" is not a positive number: ",
        expires == nullptr ? std::string("absent") : support::quoteExcerpt(expires->dump())));
  }
  pushed.expiresIn = expires->get<double>();
  return pushed;
}

}  // namespace

std::string encodeParams(support::NameValuePairs params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    appendPair(out, name, value);
  }
  return out;
}

support::NameValuePairs authCodeParams(const OAuthConfig& config, std::string_view state,
                                       const support::NameValuePairs& extra) {
  support::NameValuePairs params = {{"response_type", "code"}, {"client_id", config.clientID}};
  if (!config.redirectURI.empty()) params.emplace_back("redirect_uri", config.redirectURI);
  if (!config.scopes.empty()) {
    std::string scope;
    for (std::size_t i = 0; i < config.scopes.size(); ++i) {
      if (i > 0) scope.push_back(' ');
      scope += config.scopes[i];
    }
    params.emplace_back("scope", std::move(scope));
  }
  if (!state.empty()) params.emplace_back("state", state);
  params.insert(params.end(), extra.begin(), extra.end());
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return params;
}

std::string authURLWith(std::string_view authURL, const support::NameValuePairs& params) {
  std::string url(authURL);
  char separator = authURL.find('?') == std::string_view::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    url.push_back(separator);
    separator = '&';
    appendPair(url, name, value);
  }
  return url;
}

std::string authCodeURL(const OAuthConfig& config, std::string_view state,
                        const support::NameValuePairs& extra) {
  return authURLWith(config.authURL, authCodeParams(config, state, extra));
}

std::string pkceChallenge(std::string_view codeVerifier) {
  jose::SHA256Digest digest;
  // OpenSSL fails a digest only when it cannot allocate.
  if (!jose::sha256(codeVerifier, digest)) throw std::bad_alloc();
  return support::encodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      support::kBase64URL);
}

RawMember TokenResponse::rawMember(std::string_view name) const {
  if (const auto* json = std::get_if<nlohmann::json>(&rawMembers)) {
    if (auto it = json->find(name); it != json->end()) return RawMember::viewOf(*it);
    return RawMember();
  }
  const std::string_view value =
      support::firstValue(std::get<support::NameValuePairs>(rawMembers), name);
  if (auto number = formNumber(value)) return RawMember::made(std::move(*number));
  return RawMember::made(nlohmann::json(std::string(value)));
}

support::Result<TokenResponse> parseTokenResponse(std::string_view contentType,
                                                  std::string_view body,
                                                  std::chrono::system_clock::time_point now) {
  const support::MediaType media = support::parseMediaType(contentType);
  auto token = (media.type == "application/x-www-form-urlencoded" || media.type == "text/plain")
                   ? parseFormBody(body, now)
                   : parseJSONBody(body, now);
  if (token && token->accessToken.empty())
    return fail("oauth2: server response missing access_token");
  return token;
}

std::optional<AuthStyle> AuthStyleCache::lookup(const std::string& tokenURL) const {
  std::lock_guard lock(mutex_);
  auto it = styles_.find(tokenURL);
  if (it == styles_.end()) return std::nullopt;
  return it->second;
}

void AuthStyleCache::remember(const std::string& tokenURL, AuthStyle style) {
  std::lock_guard lock(mutex_);
  styles_[tokenURL] = style;
}

AuthStyleCache& processAuthStyles() {
  static AuthStyleCache cache;
  return cache;
}

support::Task<Result<TokenResponse>> exchangeCode(const Exchange& exchange,
                                                  const OAuthConfig& config, std::string_view code,
                                                  std::string_view codeVerifier) {
  support::NameValuePairs params = {{"code", std::string(code)},
                                    {"grant_type", "authorization_code"}};
  if (!codeVerifier.empty()) params.emplace_back("code_verifier", codeVerifier);
  if (!config.redirectURI.empty()) params.emplace_back("redirect_uri", config.redirectURI);
  co_return co_await grant(exchange, config, std::move(params));
}

support::Task<Result<TokenResponse>> refreshToken(const Exchange& exchange,
                                                  const OAuthConfig& config,
                                                  std::string_view token) {
  support::NameValuePairs params;
  params.emplace_back("grant_type", "refresh_token");
  params.emplace_back("refresh_token", token);
  auto response = co_await grant(exchange, config, std::move(params));
  if (response && response->refreshToken.empty()) response->refreshToken = token;
  co_return response;
}

Result<std::string> clientAssertion(const ClientKey& key, std::string_view clientID,
                                    std::chrono::system_clock::time_point now) {
  unsigned char random[kAssertionIDBytes];
  if (RAND_bytes(random, sizeof random) != 1) return fail("random generator failed");
  const std::int64_t issuedAt =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const nlohmann::json claims = {
      {"iss", clientID},
      {"sub", clientID},
      {"aud", key.audience},
      {"jti",
       support::encodeBase64(std::string_view(reinterpret_cast<const char*>(random), sizeof random),
                             support::kBase64URL)},
      {"iat", issuedAt},
      {"exp", issuedAt + kAssertionLifetime.count()},
  };
  nlohmann::json header = nlohmann::json::object();
  if (!key.keyID.empty()) header["kid"] = key.keyID;
  std::string payload;
  try {
    payload = claims.dump();
  } catch (const nlohmann::json::exception&) {
    // The client ID is the flag's bytes: JSON can only carry them as UTF-8.
    return fail(concat("the client ID ", support::quote(clientID),
                       " is not valid UTF-8, which a client assertion must be"));
  }
  return key.key->signCompact(key.alg, std::move(header), payload);
}

support::Task<Result<PushedRequest>> pushAuthorizationRequest(const Exchange& exchange,
                                                              const OAuthConfig& config,
                                                              std::string_view endpointURL,
                                                              support::NameValuePairs params) {
  const Endpoint endpoint{.url = endpointURL,
                          .timeoutWhat = "pushed authorization request",
                          .errorPrefix = "oauth2: cannot push authorization request: ",
                          .readStatuses = kPushedStatuses};
  co_return co_await sendAuthenticated<PushedRequest>(exchange, config, endpoint, std::move(params),
                                                      readPushedAnswer);
}

namespace {

constexpr int kOKOnly[] = {200};

// What an introspection or revocation request sends besides the client's
// credentials (RFC 7662 section 2.1, RFC 7009 section 2.1).
support::NameValuePairs tokenParams(std::string_view token, std::string_view tokenTypeHint) {
  support::NameValuePairs params = {{"token", std::string(token)}};
  if (!tokenTypeHint.empty()) params.emplace_back("token_type_hint", tokenTypeHint);
  return params;
}

Result<Introspection> readIntrospection(const client::Response& response) {
  auto parsed = support::parseJSON(response.body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) {
    return fail(concat("the answer is a JSON ", parsed->type_name(),
                       ", not an object: ", support::bodyExcerpt(response.body)));
  }
  const nlohmann::json* active = support::findMember(*parsed, "active");
  if (active == nullptr || !active->is_boolean()) {
    return fail(
        concat("the answer has no boolean \"active\": ", support::bodyExcerpt(response.body)));
  }
  Introspection out;
  out.active = active->get<bool>();
  if (const nlohmann::json* exp = support::findMember(*parsed, "exp");
      out.active && exp != nullptr && exp->is_number_integer()) {
    out.expiresAt = exp->get<std::int64_t>();
  }
  out.json = std::string(support::trimJSONSpace(response.body));
  return out;
}

}  // namespace

support::Task<Result<Introspection>> introspectToken(const Exchange& exchange,
                                                     const OAuthConfig& config,
                                                     std::string_view endpointURL,
                                                     std::string_view token,
                                                     std::string_view tokenTypeHint) {
  const Endpoint endpoint{.url = endpointURL,
                          .timeoutWhat = "token introspection",
                          .errorPrefix = "oauth2: cannot introspect token: ",
                          .readStatuses = kOKOnly};
  co_return co_await sendAuthenticated<Introspection>(
      exchange, config, endpoint, tokenParams(token, tokenTypeHint), readIntrospection);
}

support::Task<Result<void>> revokeToken(const Exchange& exchange, const OAuthConfig& config,
                                        std::string_view endpointURL, std::string_view token,
                                        std::string_view tokenTypeHint) {
  const Endpoint endpoint{.url = endpointURL,
                          .timeoutWhat = "token revocation",
                          .errorPrefix = "oauth2: cannot revoke token: ",
                          .readStatuses = kOKOnly};
  // RFC 7009 section 2.2: a 200 is the whole answer; its body means nothing.
  auto revoked = co_await sendAuthenticated<std::monostate>(
      exchange, config, endpoint, tokenParams(token, tokenTypeHint),
      [](const client::Response&) -> Result<std::monostate> { return std::monostate{}; });
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  co_return Result<void>{};
}

}  // namespace morvane::oauth2
