#include "oauth2/oauth2.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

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

// A base-10 integer with an optional sign, as a whole.
std::optional<std::int64_t> parseInt64(std::string_view text, bool* outOfRange = nullptr) {
  // from_chars takes "-" but not "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && outOfRange != nullptr) *outOfRange = true;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  auto parsed = value.is_number_float() ? std::nullopt : parseInt64(literal, &outOfRange);
  if (!parsed) {
    return fail(concat("parsing ", support::quote(literal),
                       outOfRange ? ": value out of range" : ": invalid syntax"));
  }
  return std::min<std::int64_t>(*parsed, std::numeric_limits<std::int32_t>::max());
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
  for (std::string_view rest = body; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos)
      return fail("invalid semicolon separator in query");
    support::NameValuePairs one;
    support::parseQuery(pair, one);
    if (one.empty()) {
      const std::size_t pct = pair.find('%');
      return fail(concat("invalid URL escape ",
                         support::quote(pair.substr(pct == std::string_view::npos ? 0 : pct, 3))));
    }
    members.push_back(std::move(one.front()));
  }
  TokenResponse token;
  token.accessToken = support::firstValue(members, "access_token");
  token.tokenType = support::firstValue(members, "token_type");
  token.refreshToken = support::firstValue(members, "refresh_token");
  if (auto seconds = parseInt64(support::firstValue(members, "expires_in"));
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

// What one grant request gave: the token or the error, and the status of the
// issuer's answer (0 when none came: a transport error, the bound, a browser
// that left).
struct Attempt {
  Result<TokenResponse> token;
  int status = 0;
};

// Sends one grant request in one style and reads the answer.
support::Task<Attempt> attempt(const Exchange& exchange, const OAuthConfig& config,
                               support::NameValuePairs params, AuthStyle style,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  client::Request request;
  request.method = "POST";
  request.url = config.tokenURL;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (style == AuthStyle::inHeader) {
    request.headers.emplace_back(
        "Authorization",
        concat("Basic ", support::encodeBase64(concat(support::queryEscape(config.clientID), ":",
                                                      support::queryEscape(config.clientSecret)),
                                               support::kBase64Std)));
  } else {
    if (!config.clientID.empty()) params.emplace_back("client_id", config.clientID);
    if (!config.clientSecret.empty()) params.emplace_back("client_secret", config.clientSecret);
  }
  request.carriesSecret = style == AuthStyle::inHeader || !config.clientSecret.empty();
  request.body = encodeParams(std::move(params));
  request.stop = exchange.stop;
  request.maxResponseBytes = kMaxTokenResponse;
  request.truncateResponse = true;
  request.timeout = exchange.bound;
  request.timeoutWhat = "token exchange";
  request.deadline = deadline;
  // A code or refresh token delivered twice may cost every token it gave.
  request.sendOnce = true;

  auto response = co_await exchange.client.send(std::move(request));
  if (!response) {
    if (exchange.stop.stop_requested()) co_return Attempt{fail("context canceled")};
    co_return Attempt{std::unexpected(std::move(response.error()))};
  }
  const int status = response->status;
  if (response->bodyError)
    co_return Attempt{fail(concat("oauth2: cannot fetch token: ", *response->bodyError)), status};
  if (status < 200 || status > 299) {
    // The body is the issuer's and may be megabytes long: an excerpt.
    co_return Attempt{fail(concat("oauth2: cannot fetch token: ", response->statusLine(),
                                  "\nResponse: ", support::bodyExcerpt(response->body))),
                      status};
  }
  co_return Attempt{parseTokenResponse(response->header("Content-Type"), response->body,
                                       std::chrono::system_clock::now()),
                    status};
}

support::Task<Result<TokenResponse>> grant(const Exchange& exchange, const OAuthConfig& config,
                                           support::NameValuePairs params) {
  // The token endpoint must be a usable URL before anything is sent.
  if (auto url = support::parseURL(config.tokenURL); !url) co_return std::unexpected(url.error());

  // One bound for the grant, both attempts and their redirects included.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (exchange.bound.count() > 0) deadline = std::chrono::steady_clock::now() + exchange.bound;
  if (config.authStyle != AuthStyle::autoDetect) {
    co_return (co_await attempt(exchange, config, std::move(params), config.authStyle, deadline))
        .token;
  }
  if (auto remembered = exchange.styles.lookup(config.tokenURL)) {
    co_return (co_await attempt(exchange, config, std::move(params), *remembered, deadline)).token;
  }
  Attempt first = co_await attempt(exchange, config, params, AuthStyle::inHeader, deadline);
  if (first.token) {
    exchange.styles.remember(config.tokenURL, AuthStyle::inHeader);
    co_return std::move(first.token);
  }
  // Only a refusal (4xx) can be about how the client authenticated. After a
  // 5xx, a transport error, the bound or an answer that did not read, the
  // issuer may already have spent the code: sending it again would only put
  // an invalid_grant in the place of the issuer's own error.
  const bool styleMayBeAtFault =
      first.status >= 400 && first.status <= 499 && !exchange.stop.stop_requested();
  if (!styleMayBeAtFault) co_return std::move(first.token);
  Attempt second =
      co_await attempt(exchange, config, std::move(params), AuthStyle::inParams, deadline);
  if (second.token) {
    exchange.styles.remember(config.tokenURL, AuthStyle::inParams);
    co_return std::move(second.token);
  }
  // The last error first, as scripts read it; the first attempt's after it.
  co_return fail(concat(second.token.error().message(), "\n", kFirstAttemptMark,
                        first.token.error().message()));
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

std::string authCodeURL(const OAuthConfig& config, std::string_view state,
                        const support::NameValuePairs& extra) {
  support::NameValuePairs params = {{"response_type", "code"}, {"client_id", config.clientID}};
  if (!config.redirectURL.empty()) params.emplace_back("redirect_uri", config.redirectURL);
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
  std::string url = config.authURL;
  url.push_back(config.authURL.find('?') == std::string::npos ? '?' : '&');
  url += encodeParams(std::move(params));
  return url;
}

std::string pkceChallenge(std::string_view codeVerifier) {
  // SHA256() looks the digest up by name, under a lock, on every call; it is
  // fetched once here.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const auto* bytes = reinterpret_cast<const unsigned char*>(codeVerifier.data());
  if (sha256 == nullptr ||
      EVP_Digest(bytes, codeVerifier.size(), digest, nullptr, sha256, nullptr) != 1) {
    SHA256(bytes, codeVerifier.size(), digest);
  }
  return support::encodeBase64(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), support::kBase64URL);
}

void appendQueryParam(std::string& url, std::string_view name, std::string_view value) {
  url.push_back('&');
  appendPair(url, name, value);
}

RawMember TokenResponse::rawMember(std::string_view name) const {
  if (const auto* json = std::get_if<nlohmann::json>(&rawMembers)) {
    if (auto it = json->find(name); it != json->end()) return RawMember::viewOf(*it);
    return RawMember();
  }
  const std::string_view value =
      support::firstValue(std::get<support::NameValuePairs>(rawMembers), name);
  const std::string_view trimmed = support::trimASCIISpace(value);
  const std::size_t dots =
      static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '.'));
  if (dots == 0) {
    if (auto i = parseInt64(trimmed)) return RawMember::made(nlohmann::json(*i));
  } else if (dots == 1) {
    double d = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size())
      return RawMember::made(nlohmann::json(d));
  }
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
  if (!config.redirectURL.empty()) params.emplace_back("redirect_uri", config.redirectURL);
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

}  // namespace morvane::oauth2
