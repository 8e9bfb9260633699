#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <stdexcept>
#include <unordered_set>

#include "app/app.hpp"
#include "app/pages.hpp"
#include "checks/checks.hpp"
#include "jose/compact.hpp"
#include "oidc/userinfo.hpp"
#include "support/base64.hpp"
#include "support/form.hpp"
#include "support/html.hpp"
#include "support/indent.hpp"
#include "support/json.hpp"
#include "support/percent.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/time_format.hpp"
#include "support/url.hpp"

namespace morvane {
namespace {

namespace asio = boost::asio;
using support::concat;

// Splits at every single space, keeping empty pieces.
void appendPieces(std::vector<std::string>& out, std::string_view text, std::string_view prefix) {
  if (text.empty()) return;
  for (;;) {
    const std::size_t space = text.find(' ');
    out.push_back(concat(prefix, text.substr(0, space)));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
}

std::string randomToken(std::size_t bytes) {
  unsigned char buffer[64];
  if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1) {
    // The generator has no entropy to give: no secret is better than a guessable one.
    throw std::runtime_error("random generator failed");
  }
  return support::encodeBase64(std::string_view(reinterpret_cast<const char*>(buffer), bytes),
                               support::kBase64URL);
}

// The page holds live tokens: no cache keeps it, no Referer carries its URL
// away, no other site frames it.
void setTokenPageHeaders(server::Reply& reply) {
  reply.setHeader("Cache-Control", "no-store");
  reply.setHeader("Referrer-Policy", "no-referrer");
  reply.setHeader("X-Frame-Options", "DENY");
}

// What the ID-token and claims places of the token page say when a refresh
// answer carried no ID token.
constexpr std::string_view kNoIDToken = "(none: the issuer's refresh answer carried no ID token)";
constexpr std::string_view kNoClaims = "(none: no ID token, so no verified claims)";

// The parameters that carry the flow's security or identity, which the login
// page's "Extra parameters" may not set, and what sets each instead.
struct ReservedParam {
  std::string_view name, instead;
};
constexpr ReservedParam kReservedParams[] = {
    {"response_type", "morvane always asks for an authorization code"},
    {"client_id", "it is the --client-id flag"},
    {"redirect_uri", "it is the --redirect-uri flag"},
    {"scope", "scopes go in \"Extra scopes\", cross-client audiences in \"Authenticate for\""},
    {"state", "morvane makes a fresh one for every login"},
    {"nonce", "morvane makes a fresh one for every login"},
    {"code_challenge", "morvane makes a fresh one for every login"},
    {"code_challenge_method", "morvane always uses S256"},
    {"request", "a request object can carry its own redirect_uri, state and nonce"},
    {"request_uri", "a request object can carry its own redirect_uri, state and nonce"},
    {"response_mode", "the callback takes the response in its query, as the default mode sends it"},
};

// RFC 8707 lets a client name several resources; any other parameter is sent
// once (RFC 6749 section 3.1).
constexpr std::string_view kRepeatableParam = "resource";

// The login page's "Extra parameters" in query form: name=value pairs joined
// by "&", "+" and percent escapes decoded, in the order given.
support::Result<support::NameValuePairs> parseExtraParams(std::string_view text) {
  // They end up in the redirect's Location, escaped: a few kilobytes is what
  // browsers and issuers take in a URL.
  if (text.size() > kMaxExtraParams) {
    return support::fail(concat("\"Extra parameters\" holds ", std::to_string(text.size()),
                                " bytes; at most ", std::to_string(kMaxExtraParams), " are taken"));
  }
  support::NameValuePairs params;
  std::unordered_set<std::string> seen;  // decoded: "max%5Fage" is max_age
  std::string nameScratch, valueScratch;
  support::QueryPieces pieces(text);
  for (std::string_view pair; pieces.next(pair);) {
    std::string_view name, value;
    if (!support::decodeQueryPair(pair, nameScratch, valueScratch, name, value)) {
      return support::fail(concat("invalid \"Extra parameters\": ", support::quote(pair),
                                  " holds a \"%\" that is not followed by two hexadecimal digits"));
    }
    if (name.empty()) {
      return support::fail(
          concat("invalid \"Extra parameters\": ", support::quote(pair), " has no name"));
    }
    for (const ReservedParam& reserved : kReservedParams) {
      if (name == reserved.name) {
        return support::fail(
            concat("the parameter ", support::quote(name),
                   " cannot be given in \"Extra parameters\": ", reserved.instead));
      }
    }
    if (name != kRepeatableParam && !seen.emplace(name).second) {
      return support::fail(concat("the parameter ", support::quote(name),
                                  " is given more than once in \"Extra parameters\"; only ",
                                  support::quote(kRepeatableParam), " may be repeated"));
    }
    params.emplace_back(name, value);
  }
  return params;
}

bool hasParam(const support::NameValuePairs& params, std::string_view name) {
  return std::ranges::any_of(params, [&](const auto& p) { return p.first == name; });
}

// A count of seconds as max_age takes it: digits only, at most a century.
std::optional<std::int64_t> readMaxAge(std::string_view text) {
  if (text.size() > 10) return std::nullopt;
  const auto seconds = support::parseDigits(text, 100ULL * 366 * 24 * 3600);
  return seconds ? std::optional(static_cast<std::int64_t>(*seconds)) : std::nullopt;
}

// A block of indented JSON as the page shows it, bounded in the bytes it
// sends: escaping makes five of every quote.
support::Result<std::string> indentForPage(std::string_view json) {
  auto indented = support::indentJSON(json, kMaxIndentedExtra);
  if (indented && support::templateEscapedSize(*indented) > kMaxIndentedExtra) {
    return support::fail(concat("indented text longer than ", std::to_string(kMaxIndentedExtra),
                                " bytes once escaped for the page"));
  }
  return indented;
}

// The payload of an access token that reads as a compact JWS (three pieces,
// a header and a payload that are JSON objects), indented; none otherwise.
// It is read, never verified: the token is meant for the resource server.
std::optional<std::string> accessTokenClaims(std::string_view token) {
  const jose::CompactPieces split = jose::splitCompact(token);
  if (split.count != 3) return std::nullopt;
  const auto isObject = [](std::string_view piece) -> std::optional<std::string> {
    auto bytes = support::decodeBase64(piece, support::kBase64URL);
    if (!bytes) return std::nullopt;
    auto parsed = support::parseJSON(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*bytes);
  };
  if (!isObject(split.pieces[0])) return std::nullopt;
  auto payload = isObject(split.pieces[1]);
  if (!payload) return std::nullopt;
  auto indented = indentForPage(support::trimJSONSpace(*payload));
  if (!indented) return std::nullopt;
  return std::move(*indented);
}

// A code or refresh token is sent to the issuer twice over (both styles of
// client authentication), escaped: real ones are well under 4 KiB.
constexpr std::size_t kMaxGrantInput = 16 << 10;

std::optional<std::string> refuseLong(std::string_view name, std::string_view value) {
  if (value.size() <= kMaxGrantInput) return std::nullopt;
  return concat(name, " in request is ", std::to_string(value.size()), " bytes long; at most ",
                std::to_string(kMaxGrantInput), " are taken");
}

}  // namespace

std::string newState() {
  return randomToken(25);
}

std::string newCodeVerifier() {
  return randomToken(32);
}

std::string nonceFor(std::string_view codeVerifier) {
  // The challenge's one-way digest, of the verifier behind a label: the two
  // public values differ, and neither reveals the verifier.
  return oauth2::pkceChallenge(concat("morvane nonce\n", codeVerifier));
}

oauth2::OAuthConfig app::oauth2Config(std::vector<std::string> scopes) const {
  return oauth2::OAuthConfig{.clientID = clientID,
                             .clientSecret = clientSecret,
                             .authURL = provider->authorizationEndpoint,
                             .tokenURL = provider->tokenEndpoint,
                             .redirectURI = redirectURI,
                             .scopes = std::move(scopes),
                             .authStyle = oauth2::AuthStyle::autoDetect,
                             .clientKey = clientKey};
}

void app::handleIndex(server::Reply& reply, server::Request& request) const {
  // The issuer sends the browser back here after a logout, with the state
  // the logout form sent (RP-Initiated Logout 1.0 section 3).
  const std::string_view state =
      request.method == "GET" && request.path == "/" ? request.formValue("state") : "";
  if (state.empty()) {
    renderIndex(reply, indexPage);
    return;
  }
  const std::string_view expected = server::cookieValue(request, kLogoutCookie);
  if (state == expected) {
    renderIndex(reply, indexPage, "Logged out at the issuer.");
    reply.headers.emplace_back(
        "Set-Cookie", concat(kLogoutCookie, "=", server::cookieAttributes(loginPageURL, "0")));
  } else {
    renderIndex(reply, indexPage,
                concat("The issuer's logout answer carried state ", support::quoteExcerpt(state),
                       ", which this browser did not send."));
  }
  reply.setHeader("Cache-Control", "no-store");
}

namespace {

// A login ready to go: its state and code verifier, which its cookies keep,
// and the authorization request's parameters in the order they are sent.
struct PreparedLogin {
  std::string state;
  std::string codeVerifier;
  support::NameValuePairs params;
  bool dpop = false;  // the tokens are to be bound to the DPoP key
};

// Reads the login form into a login ready to go; a refusal is written into
// `reply` instead.
std::optional<PreparedLogin> prepareLogin(const app& a, server::Reply& reply,
                                          server::Request& request) {
  // The server refuses another site's POST; a login started by another site's
  // link or image would replace the one in flight just the same.
  if (const std::string refusal = server::crossSiteRefusal(request, true); !refusal.empty()) {
    server::errorReply(reply, 403, refusal);
    return std::nullopt;
  }
  auto given = parseExtraParams(request.formValue("extra_params"));
  if (!given) {
    server::errorReply(reply, 400, given.error().message());
    return std::nullopt;
  }
  // The login keeps the max_age it asks for, to hold the ID token's auth_time to it.
  std::optional<std::int64_t> maxAge;
  if (auto it = std::ranges::find_if(*given, [](const auto& p) { return p.first == "max_age"; });
      it != given->end()) {
    maxAge = readMaxAge(it->second);
    if (!maxAge) {
      server::errorReply(reply, 400,
                         concat("the parameter \"max_age\" must be a whole number of seconds, got ",
                                support::quote(it->second)));
      return std::nullopt;
    }
  }
  std::vector<std::string> scopes;
  appendPieces(scopes, request.formValue("extra_scopes"), "");
  appendPieces(scopes, request.formValue("cross_client"), "audience:server:client_id:");
  const std::string_view connector = request.formValue("connector_id");
  scopes.insert(scopes.end(), {"openid", "profile", "email"});

  // What the extra parameters name, they set in place of morvane's own.
  support::NameValuePairs extra;
  if (request.formValue("offline_access") == "yes") {
    if (a.offlineAsScope) {
      scopes.emplace_back("offline_access");
    } else if (!hasParam(*given, "access_type")) {
      extra.emplace_back("access_type", "offline");
    }
  }
  // Providers drop offline access that was not consented to right now (OpenID
  // Connect Core section 11), whether the box or the extra scopes asked for it.
  const bool offlineScope = std::ranges::find(scopes, "offline_access") != scopes.end();
  PreparedLogin login;
  login.dpop = a.dpopKey != nullptr && request.formValue("dpop") == "yes";
  // A max_age and the DPoP choice travel in the state itself, which the
  // issuer echoes and the state cookie must match: neither can be dropped or
  // changed on its own, and the callback on any instance reads them.
  login.state = newState();
  if (maxAge) login.state += concat(".", std::to_string(*maxAge));
  if (login.dpop) login.state += concat(".", kDPoPStateMark);
  login.codeVerifier = newCodeVerifier();
  login.params = oauth2::authCodeParams(a.oauth2Config(std::move(scopes)), login.state, extra);
  support::NameValuePairs& params = login.params;
  if (!connector.empty() && !hasParam(*given, "connector_id"))
    params.emplace_back("connector_id", connector);
  params.emplace_back("code_challenge", oauth2::pkceChallenge(login.codeVerifier));
  params.emplace_back("code_challenge_method", "S256");
  params.emplace_back("nonce", nonceFor(login.codeVerifier));
  if (offlineScope && !hasParam(*given, "prompt")) params.emplace_back("prompt", "consent");
  for (auto& pair : *given) params.push_back(std::move(pair));
  return login;
}

// Sends the browser to `url` with the login's cookies; a pushed login's
// also keeps the status the push was answered with, for the checks.
void startLogin(const app& a, server::Reply& reply, const server::Request& request,
                const PreparedLogin& login, std::string_view url, int pushStatus = 0) {
  server::redirectReply(reply, request, url, 303);
  const std::string attributes = server::cookieAttributes(a.redirectURI, "600");
  reply.headers.emplace_back("Set-Cookie", concat(kStateCookie, "=", login.state, attributes));
  reply.headers.emplace_back("Set-Cookie",
                             concat(kVerifierCookie, "=", login.codeVerifier, attributes));
  if (pushStatus != 0) {
    reply.headers.emplace_back("Set-Cookie",
                               concat(kPushCookie, "=", std::to_string(pushStatus), attributes));
  }
}

}  // namespace

void app::handleLogin(server::Reply& reply, server::Request& request) const {
  const auto login = prepareLogin(*this, reply, request);
  if (!login) return;
  startLogin(*this, reply, request, *login,
             oauth2::authURLWith(provider->authorizationEndpoint, login->params));
}

support::Task<void> app::handleLoginPushing(server::Reply& reply, server::Request& request) const {
  const bool push =
      provider->requirePushedAuthorizationRequests || request.formValue("par") == "yes";
  auto login = prepareLogin(*this, reply, request);
  if (!login) co_return;
  if (!push) {
    startLogin(*this, reply, request, *login,
               oauth2::authURLWith(provider->authorizationEndpoint, login->params));
    co_return;
  }
  request.doneWithForm();
  const oauth2::Exchange exchange{.client = *client, .stop = request.stop, .bound = issuerBound};
  oauth2::OAuthConfig config = oauth2Config({});
  // A proof on the push binds the code to the key (RFC 9449 section 10).
  if (login->dpop) config.dpopKey = dpopKey;
  auto pushed = co_await oauth2::pushAuthorizationRequest(
      exchange, config, provider->pushedAuthorizationRequestEndpoint, std::move(login->params));
  if (!pushed) {
    server::errorReply(reply, 500,
                       concat("failed to push authorization request: ", pushed.error().message()));
    co_return;
  }
  // RFC 9126 section 4: the request_uri stands for every other parameter.
  const support::NameValuePairs params = {{"client_id", clientID},
                                          {"request_uri", std::move(pushed->requestURI)}};
  startLogin(*this, reply, request, *login,
             oauth2::authURLWith(provider->authorizationEndpoint, params), pushed->status);
}

namespace {

// A callback that is answered with an error page: its status and text.
struct Refusal {
  int status;
  std::string text;
};
template <class T>
using Answer = std::expected<T, Refusal>;

std::unexpected<Refusal> refuse(int status, std::string text) {
  return std::unexpected(Refusal{status, std::move(text)});
}

// One bound for every exchange of a callback (the grant, the key set,
// UserInfo): each has its own, and their sum is too long for a browser to
// wait. When it passes, the exchange under way ends as if the browser had
// left, and the reply says which one it was.
class CallbackBound {
 public:
  CallbackBound(const asio::any_io_executor& executor, server::Request& request,
                std::chrono::milliseconds bound)
      : request_(request),
        browserStop_(request.stop),
        bound_(bound),
        shared_(std::make_shared<Shared>()),
        link_(browserStop_, Forward{shared_.get()}),
        timer_(executor, bound) {
    timer_.async_wait([shared = shared_](boost::system::error_code ec) {
      if (ec) return;
      shared->passed.store(true, std::memory_order_relaxed);
      shared->source.request_stop();
    });
    request_.stop = shared_->source.get_token();
  }
  ~CallbackBound() { request_.stop = browserStop_; }
  CallbackBound(const CallbackBound&) = delete;
  CallbackBound& operator=(const CallbackBound&) = delete;

  // Why an exchange of the callback ended, when the bound ended it: `waitingFor`
  // names the exchange. Empty otherwise (the browser may have left, or the
  // exchange failed on its own).
  std::string why(std::string_view waitingFor) const {
    if (!shared_->passed.load(std::memory_order_relaxed)) return {};
    return concat("the callback's exchanges with the issuer took more than ",
                  support::durationText(bound_), " in all; it was waiting for ", waitingFor);
  }

 private:
  // The timer's handler may run after the callback is gone: what it touches
  // lives as long as the handler.
  struct Shared {
    std::stop_source source;
    std::atomic<bool> passed{false};
  };
  struct Forward {
    Shared* shared;
    void operator()() const noexcept { shared->source.request_stop(); }
  };
  server::Request& request_;
  std::stop_token browserStop_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Shared> shared_;
  std::stop_callback<Forward> link_;
  asio::steady_timer timer_;
};

// What a grant brought, and what its ID token is held to.
struct Grant {
  oauth2::TokenResponse token;
  bool refresh = false;
  // The nonce the ID token must carry: a code grant's only, since a
  // refreshed ID token need not repeat the login's.
  std::string expectedNonce;
  // The max_age the login asked for: the ID token's auth_time must be that recent.
  std::optional<std::int64_t> maxAge;
  // The grant asked for tokens bound to the DPoP key.
  bool dpop = false;
  // For the checks: whether the authorization response carried "iss", the
  // status the login's push was answered with (0: not pushed), and the ID
  // token of the page whose refresh form this is.
  bool issGiven = false;
  int pushStatus = 0;
  std::string_view earlierIDToken;
};

std::unexpected<Refusal> tokenFailed(const CallbackBound& bound, const support::Error& error) {
  std::string why = bound.why("the token endpoint");
  return refuse(500, concat("failed to get token: ", why.empty() ? error.message() : why));
}

// Why the authorization response cannot be this issuer's (RFC 9207 section
// 2.4), or nothing: its "iss", when given, must be the issuer byte for byte,
// and must be given when the issuer says it always sends one.
std::optional<std::string> otherIssuer(const app& a, const server::Request& request) {
  const std::string& expected = a.provider->issuer;
  support::FormReader reader(request.form());
  if (std::optional<std::string_view> iss = reader.find("iss")) {
    // The view lasts until the reader moves on.
    const std::string given(*iss);
    // A response parameter is given once (RFC 6749 section 3.1); with two,
    // which one the issuer meant is anyone's guess.
    if (reader.find("iss")) return "the authorization response carries \"iss\" more than once";
    if (given == expected) return std::nullopt;
    return concat("the authorization response names another issuer: expected iss ",
                  support::quoteExcerpt(expected), " got ", support::quoteExcerpt(given));
  }
  if (!a.provider->authorizationResponseISSParameterSupported) return std::nullopt;
  return concat(
      "the issuer advertises \"authorization_response_iss_parameter_supported\", "
      "but the authorization response carries no \"iss\"; expected iss ",
      support::quoteExcerpt(expected));
}

// The code grant: the code of a login that this browser started (the state
// in its cookie), exchanged with the login's PKCE verifier. Once the exchange
// ran, the login's cookies are spent: `reply` clears them, whatever comes next.
support::Task<Answer<Grant>> codeGrant(const app& a, server::Reply& reply, server::Request& request,
                                       const CallbackBound& bound) {
  // A response from another issuer is refused before anything of it, its
  // error included, is taken for this issuer's.
  if (auto refusal = otherIssuer(a, request)) co_return refuse(400, std::move(*refusal));
  if (const std::string_view error = request.formValue("error"); !error.empty()) {
    co_return refuse(400, concat(support::bodyExcerpt(error), ": ",
                                 support::bodyExcerpt(request.formValue("error_description"))));
  }
  const std::string_view code = request.formValue("code");
  if (code.empty())
    co_return refuse(400, concat("no code in request: ", support::formatForm(request.form())));
  if (auto tooLong = refuseLong("code", code)) co_return refuse(400, std::move(*tooLong));
  // The state must come back to the browser that started the login: the one
  // holding it in its cookie. An absent or empty cookie matches nothing.
  const std::string_view expected = server::cookieValue(request, kStateCookie);
  const std::string_view state = request.formValue("state");
  if (expected.empty() || state != expected) {
    co_return refuse(400, concat("expected state ", support::quoteExcerpt(expected), " got ",
                                 support::quoteExcerpt(state)));
  }
  // Without the verifier the issuer cannot tell this client from one that
  // stole the code: nothing is sent.
  const std::string_view codeVerifier = server::cookieValue(request, kVerifierCookie);
  if (codeVerifier.empty()) {
    co_return refuse(400, concat("no PKCE code verifier in request: the cookie ",
                                 support::quote(kVerifierCookie),
                                 " is absent or empty; start the login again in this browser"));
  }
  Grant grant;
  // What this login asked for, which its state carries after its random part:
  // ".<seconds>" for a max_age, ".dpop" for tokens bound to the DPoP key.
  if (const std::size_t dot = state.find('.'); dot != std::string_view::npos) {
    for (std::string_view rest = state.substr(dot + 1);;) {
      const std::size_t next = rest.find('.');
      const std::string_view piece = rest.substr(0, next);
      if (piece == kDPoPStateMark && a.dpopKey && !grant.dpop) {
        grant.dpop = true;
      } else if (const auto seconds = readMaxAge(piece); seconds && !grant.maxAge) {
        grant.maxAge = seconds;
      } else {
        co_return refuse(400, concat("the state ", support::quoteExcerpt(state),
                                     " carries no max_age that reads as a number of seconds"));
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  // A cookie that older versions kept the max_age in goes with the others.
  const std::string_view maxAgeCookie = server::cookieValue(request, kMaxAgeCookie);
  grant.issGiven = !request.formValue("iss").empty();
  const std::string_view pushCookie = server::cookieValue(request, kPushCookie);
  if (pushCookie == "201" || pushCookie == "200")
    grant.pushStatus = pushCookie[2] == '1' ? 201 : 200;
  grant.expectedNonce = nonceFor(codeVerifier);
  request.doneWithForm();
  const oauth2::Exchange exchange{
      .client = *a.client, .stop = request.stop, .bound = a.issuerBound};
  oauth2::OAuthConfig config = a.oauth2Config({});
  if (grant.dpop) config.dpopKey = a.dpopKey;
  auto token = co_await oauth2::exchangeCode(exchange, config, code, codeVerifier);
  const std::string attributes = server::cookieAttributes(a.redirectURI, "0");
  reply.headers.emplace_back("Set-Cookie", concat(kStateCookie, "=", attributes));
  reply.headers.emplace_back("Set-Cookie", concat(kVerifierCookie, "=", attributes));
  if (!maxAgeCookie.empty())
    reply.headers.emplace_back("Set-Cookie", concat(kMaxAgeCookie, "=", attributes));
  if (!pushCookie.empty())
    reply.headers.emplace_back("Set-Cookie", concat(kPushCookie, "=", attributes));
  if (!token) co_return tokenFailed(bound, token.error());
  grant.token = std::move(*token);
  co_return std::move(grant);
}

// The refresh grant: the refresh token the token page posted.
support::Task<Answer<Grant>> refreshGrant(const app& a, server::Request& request,
                                          const CallbackBound& bound) {
  const std::string_view refresh = request.formValue("refresh_token");
  if (refresh.empty()) {
    co_return refuse(400,
                     concat("no refresh_token in request: ", support::formatForm(request.form())));
  }
  if (auto tooLong = refuseLong("refresh_token", refresh))
    co_return refuse(400, std::move(*tooLong));
  // The token page's form asks for DPoP again when the login did.
  const bool dpop = a.dpopKey != nullptr && request.formValue("dpop") == "yes";
  // The page's ID token, for the checks to compare the refreshed one with;
  // one past the grant's bound is left out.
  std::string_view earlier = request.formValue("id_token");
  if (earlier.size() > kMaxGrantInput) earlier = {};
  request.doneWithForm();
  const oauth2::Exchange exchange{
      .client = *a.client, .stop = request.stop, .bound = a.issuerBound};
  oauth2::OAuthConfig config = a.oauth2Config({});
  if (dpop) config.dpopKey = a.dpopKey;
  auto token = co_await oauth2::refreshToken(exchange, config, refresh);
  if (!token) co_return tokenFailed(bound, token.error());
  co_return Grant{
      .token = std::move(*token), .refresh = true, .dpop = dpop, .earlierIDToken = earlier};
}

// The ID token as the token page shows it.
struct ShownIDToken {
  std::string_view raw = kNoIDToken;
  std::string indentedClaims;  // empty: kNoClaims
  // What the checks read of it, and its "sub", which UserInfo must repeat;
  // none without an ID token.
  std::optional<oidc::VerifiedIDToken> verified;
};

// The grant's ID token, verified and held to the grant's nonce and max_age;
// none for a refresh answer that left it out (OpenID Connect Core section
// 12.2), whose fresh access and refresh tokens are still the result.
support::Task<Answer<ShownIDToken>> checkIDToken(const app& a, const server::Request& request,
                                                 const Grant& grant,
                                                 const oauth2::RawMember& idToken,
                                                 const CallbackBound& bound) {
  ShownIDToken shown;
  if (grant.refresh && (!idToken || idToken->is_null() ||
                        (idToken->is_string() && idToken->get_ref<const std::string&>().empty())))
    co_return std::move(shown);
  if (!idToken || !idToken->is_string()) co_return refuse(500, "no id_token in token response");
  const std::string& raw = idToken->get_ref<const std::string&>();
  auto verified = co_await a.verifier->verify(
      request.stop, raw, {.nonce = grant.expectedNonce, .maxAge = grant.maxAge});
  if (!verified) {
    // The keys are the one thing verifying waits for.
    std::string why = bound.why("the issuer's key set");
    co_return refuse(
        500, concat("failed to verify ID token: ", why.empty() ? verified.error().message() : why));
  }
  // The verifier read the claims as one JSON object: they indent as they are.
  auto indented = support::indentJSON(support::trimJSONSpace(verified->claims));
  if (!indented)
    co_return refuse(500, concat("error indenting ID token claims: ", indented.error().message()));
  shown.raw = raw;
  shown.indentedClaims = std::move(*indented);
  verified->claims = std::string();
  shown.verified = std::move(*verified);
  co_return std::move(shown);
}

checks::IDTokenClaims claimsOf(const oidc::VerifiedIDToken& t) {
  return checks::IDTokenClaims{.issuer = t.issuer,
                               .subject = t.subject,
                               .audience = t.audience,
                               .authorizedParty = t.authorizedParty,
                               .authTime = t.authTime,
                               .issuedAt = t.issuedAt,
                               .expiry = t.expiry};
}

// The issuer checks of a grant's page: discovery's and the key set's as
// judged when they were read (kept alive here), and this grant's.
struct IssuerChecks {
  checks::Report login;
  std::shared_ptr<const oidc::KeySetFacts> keys;
  std::array<const checks::Prepared*, 2> shared{};
  std::size_t sharedCount = 0;
};

// `earlier` is the ID token the refresh form carried, verified again.
void judgeIssuer(const app& a, const Grant& grant, const ShownIDToken& shown,
                 const std::optional<oidc::VerifiedIDToken>& earlier, std::string_view accessToken,
                 const std::optional<oidc::UserInfoFacts>& userInfo, IssuerChecks& judged,
                 TokenPageExtras& extras) {
  const oauth2::TokenResponse& token = grant.token;
  checks::LoginFacts facts{
      .clientID = a.clientID,
      .now = std::chrono::floor<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count(),
      .refresh = grant.refresh,
      .issGiven = grant.issGiven,
      .issAdvertised = a.provider->authorizationResponseISSParameterSupported,
      .authMethodsListed = a.issuerProfile ? &a.issuerProfile->authMethods : nullptr,
      .cacheControl = token.cacheControl,
      .tokenType = token.tokenType,
      .expiresIn = token.expiresIn,
      .accessToken = accessToken,
      .dpopProof = grant.dpop,
      .listedAlgs = a.provider->signingAlgs};
  if (grant.pushStatus != 0) facts.pushStatus = grant.pushStatus;
  facts.authMethod = token.clientAuthentication;
  if (const auto& t = shown.verified) {
    facts.idToken = checks::LoginFacts::IDToken{.algorithm = t->algorithm,
                                                .keyID = t->keyID,
                                                .accessTokenHash = t->accessTokenHash,
                                                .claims = claimsOf(*t)};
  }
  if (earlier) facts.earlierIDToken = claimsOf(*earlier);
  if (userInfo) {
    facts.userInfo = checks::LoginFacts::UserInfo{.contentType = userInfo->contentType,
                                                  .subjectMatches = userInfo->subjectMatches,
                                                  .subject = userInfo->subject};
  }
  judged.keys = a.verifier->keySet()->facts();
  const auto& keys = judged.keys;
  if (keys) facts.keysInSet = keys->keys;
  const std::pair<std::string_view, std::string_view> tls[] = {
      {"discovery", a.provider->discoveryTLSVersion},
      {"key set", keys ? keys->tlsVersion : std::string_view()},
      {"token endpoint", token.tlsVersion},
      {"UserInfo", userInfo ? userInfo->tlsVersion : std::string_view()}};
  facts.tls = tls;

  judged.login = checks::judgeLogin(facts);
  // Discovery's report opens the JSON array; it is always there but in tests
  // that build the record by hand.
  if (a.issuerProfile) judged.shared[judged.sharedCount++] = &a.issuerProfile->ready;
  if (keys && judged.sharedCount > 0) judged.shared[judged.sharedCount++] = &keys->ready;
  extras.issuerChecks = &judged.login;
  extras.sharedChecks = std::span(judged.shared.data(), judged.sharedCount);
}

// The token page of a grant: its ID token (verified), its access token with
// what it reads as, UserInfo's answer and the logout form.
support::Task<void> showTokens(const app& a, server::Reply& reply, const server::Request& request,
                               const Grant& grant, const CallbackBound& bound) {
  const oauth2::TokenResponse& token = grant.token;
  const auto idToken = token.rawMember("id_token");
  auto shown = co_await checkIDToken(a, request, grant, idToken, bound);
  if (!shown) {
    server::errorReply(reply, shown.error().status, shown.error().text);
    co_return;
  }
  // A form body's digits read as a number, which is no token.
  if (token.accessTokenIsNumber) {
    server::errorReply(reply, 500, "no access_token in token response");
    co_return;
  }
  const std::string& shownAccessToken = token.accessToken;

  TokenPageExtras extras;
  if (token.expiresIn && token.expiry) {
    extras.accessTokenExpiry = concat(
        "Expires in ", std::to_string(*token.expiresIn), " seconds, at ",
        support::formatUnixUTC(
            std::chrono::floor<std::chrono::seconds>(token.expiry->time_since_epoch()).count()),
        ".");
  }
  // A DPoP grant's token is used as what the issuer says it is: bound, or
  // (a provider that ignored the proof) a bearer token, which the page says.
  bool keyBound = false;
  if (grant.dpop) {
    keyBound = support::equalsIgnoreCase(token.tokenType, "DPoP");
    extras.tokenType =
        keyBound ? concat("Token type: DPoP, bound to key ", a.dpopKey->thumbprint())
                 : concat("Token type: ", support::quoteExcerpt(token.tokenType),
                          "; the provider did not bind the token to the key, although the login "
                          "asked for DPoP: it is used as a bearer token");
    extras.refreshWithDPoP = true;
  }
  const bool hasIDToken = !shown->indentedClaims.empty();
  // The logout's state comes back with the browser to the login page, which
  // holds it to the cookie set here.
  std::string logoutState;
  if (!a.provider->endSessionEndpoint.empty()) {
    logoutState = newState();
    extras.logout =
        TokenPageExtras::Logout{.endpoint = a.provider->endSessionEndpoint,
                                .idTokenHint = hasIDToken ? shown->raw : std::string_view(),
                                .clientID = a.clientID,
                                .postLogoutRedirectURI = a.loginPageURL,
                                .state = logoutState};
  }
  extras.tokenActions = {.introspect = !a.provider->introspectionEndpoint.empty(),
                         .revoke = !a.provider->revocationEndpoint.empty()};
  // The login has succeeded whatever UserInfo says: a failure there is shown
  // in its own block of the page.
  std::optional<oidc::UserInfoFacts> userInfoFacts;
  if (!a.provider->userInfoEndpoint.empty()) {
    // Named, not a temporary of the co_await: GCC 12 destroys such a
    // temporary twice.
    userInfoFacts.emplace();
    const oidc::UserInfoRequest ask{.endpoint = a.provider->userInfoEndpoint,
                                    .accessToken = shownAccessToken,
                                    .subject = shown->verified
                                                   ? std::string_view(shown->verified->subject)
                                                   : std::string_view(),
                                    .stop = request.stop,
                                    .bound = a.issuerBound,
                                    .dpopKey = keyBound ? a.dpopKey : nullptr,
                                    .facts = &*userInfoFacts};
    support::Result<std::string> indented =
        co_await oidc::fetchUserInfo(*a.client, *a.verifier, ask);
    if (indented) indented = indentForPage(*indented);
    if (indented) {
      extras.userInfo = std::move(*indented);
    } else {
      std::string why = bound.why("the UserInfo endpoint");
      extras.userInfo =
          concat(kUserInfoFailed, why.empty() ? indented.error().message() : std::move(why));
    }
  }
  // Read once UserInfo has answered: nothing waits for the issuer holding it.
  extras.accessTokenClaims = accessTokenClaims(shownAccessToken);
  // The refresh form carries the page's ID token, or the one it was given.
  extras.refreshIDToken = hasIDToken ? shown->raw : grant.earlierIDToken;
  // The page's ID token before the refresh, when its signature still holds.
  std::optional<oidc::VerifiedIDToken> earlier;
  if (grant.refresh && shown->verified && !grant.earlierIDToken.empty()) {
    auto verified =
        co_await a.verifier->verify(request.stop, grant.earlierIDToken, {.ignoreExpiry = true});
    if (verified) earlier = std::move(*verified);
  }
  IssuerChecks judged;
  judgeIssuer(a, grant, *shown, earlier, shownAccessToken, userInfoFacts, judged, extras);
  renderToken(reply, a.redirectURI, shown->raw, shownAccessToken, token.refreshToken,
              hasIDToken ? std::string_view(shown->indentedClaims) : kNoClaims, extras);
  setTokenPageHeaders(reply);
  if (!logoutState.empty()) {
    reply.headers.emplace_back("Set-Cookie",
                               concat(kLogoutCookie, "=", logoutState,
                                      server::cookieAttributes(a.loginPageURL, kLogoutCookieAge)));
  }
}

// What the issuer's answer about a token reads as: active or not, and until
// when, as the token page says it.
std::string introspectionVerdict(const oauth2::Introspection& answer) {
  if (!answer.active) return "The provider says this token is not active.";
  std::string verdict = "The provider says this token is active.";
  if (!answer.expiresAt) return verdict;
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t at = *answer.expiresAt;
  if (at >= now) {
    verdict += concat(" Expires in ", std::to_string(at - now), " seconds, at ",
                      support::formatUnixUTC(at), ".");
  } else {
    verdict += concat(" Its expiry, ", support::formatUnixUTC(at), ", has passed.");
  }
  return verdict;
}

// A token page's form about one token: its introspection or revocation.
support::Task<void> tokenAction(const app& a, server::Reply& reply, server::Request& request,
                                std::string_view action, const CallbackBound& bound) {
  const bool introspect = action == "introspect";
  if (!introspect && action != "revoke") {
    server::errorReply(reply, 400,
                       concat("token_action in request must be \"introspect\" or \"revoke\", got ",
                              support::quoteExcerpt(action)));
    co_return;
  }
  const std::string& endpoint =
      introspect ? a.provider->introspectionEndpoint : a.provider->revocationEndpoint;
  if (endpoint.empty()) {
    server::errorReply(
        reply, 400,
        concat("the issuer has no ", introspect ? "introspection_endpoint" : "revocation_endpoint",
               ": it cannot be asked to ", action, " a token"));
    co_return;
  }
  const std::string_view token = request.formValue("token");
  if (token.empty()) {
    server::errorReply(reply, 400,
                       concat("no token in request: ", support::formatForm(request.form())));
    co_return;
  }
  if (auto tooLong = refuseLong("token", token)) {
    server::errorReply(reply, 400, *tooLong);
    co_return;
  }
  const std::string_view hint = request.formValue("token_type_hint");
  if (!hint.empty() && hint != "access_token" && hint != "refresh_token") {
    server::errorReply(reply, 400,
                       concat("token_type_hint in request must be \"access_token\" or "
                              "\"refresh_token\", got ",
                              support::quoteExcerpt(hint)));
    co_return;
  }
  const bool dpop = a.dpopKey != nullptr && request.formValue("dpop") == "yes";
  request.doneWithForm();
  const oauth2::Exchange exchange{
      .client = *a.client, .stop = request.stop, .bound = a.issuerBound};
  const oauth2::OAuthConfig config = a.oauth2Config({});
  TokenActionPage page{.redirectURI = a.redirectURI,
                       .token = token,
                       .tokenTypeHint = hint,
                       .actions = {.introspect = !a.provider->introspectionEndpoint.empty(),
                                   .revoke = !a.provider->revocationEndpoint.empty()},
                       .refreshWithDPoP = dpop};
  // The issuer's failure, or the bound's when it ended the exchange.
  const auto failed = [&](std::string_view prefix, std::string_view waitingFor,
                          const support::Error& error) {
    const std::string why = bound.why(waitingFor);
    server::errorReply(reply, 500, concat(prefix, why.empty() ? error.message() : why));
  };
  std::string verdict, indented;
  if (introspect) {
    auto answer = co_await oauth2::introspectToken(exchange, config, endpoint, token, hint);
    support::Result<std::string> shown;
    if (answer) {
      shown = indentForPage(answer->json);
    } else {
      shown = std::unexpected(std::move(answer.error()));
    }
    if (!shown) {
      failed("failed to introspect token: ", "the introspection endpoint", shown.error());
      co_return;
    }
    indented = std::move(*shown);
    verdict = introspectionVerdict(*answer);
    page.introspection = indented;
  } else {
    auto revoked = co_await oauth2::revokeToken(exchange, config, endpoint, token, hint);
    if (!revoked) {
      failed("failed to revoke token: ", "the revocation endpoint", revoked.error());
      co_return;
    }
    // RFC 7009 section 2.2.
    verdict =
        "The provider accepted the revocation (200). It answers so for a token it does not know "
        "too: this does not prove that the token existed.";
  }
  page.verdict = verdict;
  renderTokenAction(reply, page);
  setTokenPageHeaders(reply);
}

}  // namespace

support::Task<void> app::handleCallback(server::Reply& reply, server::Request& request) const {
  const CallbackBound bound(co_await asio::this_coro::executor, request, callbackBound);
  Answer<Grant> grant = refuse(400, concat("method not implemented: ", request.method));
  if (request.method == "GET") {
    grant = co_await codeGrant(*this, reply, request, bound);
  } else if (request.method == "POST") {
    // The token page's forms about a token carry the button pressed.
    if (const std::string_view action = request.formValue("token_action"); !action.empty()) {
      co_await tokenAction(*this, reply, request, action, bound);
      co_return;
    }
    grant = co_await refreshGrant(*this, request, bound);
  }
  if (!grant) {
    server::errorReply(reply, grant.error().status, grant.error().text);
    co_return;
  }
  co_await showTokens(*this, reply, request, *grant, bound);
}

}  // namespace morvane
