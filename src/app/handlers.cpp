#include <openssl/rand.h>

#include <stdexcept>

#include "app/app.hpp"
#include "app/pages.hpp"
#include "support/form.hpp"
#include "support/indent.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane {
namespace {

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

// The attributes the state cookie carries, after its value.
std::string cookieAttributes(const std::string& redirectURI, std::string_view maxAge) {
  auto url = support::parseUrl(redirectURI);
  std::string path;
  if (url) {
    for (char c : url->path) {
      // A path attribute ends at ";" and holds no control characters.
      if (c != ';' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) path.push_back(c);
    }
  }
  std::string attributes =
      concat("; Path=", path, "; Max-Age=", maxAge, "; HttpOnly; SameSite=Lax");
  if (url && url->scheme == "https") attributes += "; Secure";
  return attributes;
}

}  // namespace

std::string newState() {
  unsigned char bytes[25];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The generator has no entropy to give: no state is better than a guessable one.
    throw std::runtime_error("random generator failed");
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string state;
  state.reserve(34);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      state.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) state.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return state;
}

std::string_view cookieValue(const server::Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (!support::equalsIgnoreCase(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = support::trimSpaceTab(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || support::trimSpaceTab(pair.substr(0, eq)) != name)
        continue;
      std::string_view v = support::trimSpaceTab(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

oauth2::OAuthConfig app::oauth2Config(std::vector<std::string> scopes) const {
  return oauth2::OAuthConfig{.clientID = clientID,
                             .clientSecret = clientSecret,
                             .authURL = provider->authorizationEndpoint,
                             .tokenURL = provider->tokenEndpoint,
                             .redirectURL = redirectURI,
                             .scopes = std::move(scopes),
                             .authStyle = oauth2::AuthStyle::autoDetect};
}

void app::handleIndex(server::Reply& reply, server::Request&) const {
  renderIndex(reply);
}

void app::handleLogin(server::Reply& reply, server::Request& request) const {
  std::vector<std::string> scopes;
  appendPieces(scopes, request.formValue("extra_scopes"), "");
  appendPieces(scopes, request.formValue("cross_client"), "audience:server:client_id:");
  const std::string_view connector = request.formValue("connector_id");
  scopes.insert(scopes.end(), {"openid", "profile", "email"});

  oauth2::Params extra;
  if (request.formValue("offline_access") == "yes") {
    if (offlineAsScope) {
      scopes.emplace_back("offline_access");
    } else {
      extra.emplace_back("access_type", "offline");
    }
  }
  const std::string state = newState();
  std::string url = oauth2::authCodeURL(oauth2Config(std::move(scopes)), state, extra);
  if (!connector.empty()) {
    url += "&connector_id=";
    support::appendQueryEscaped(url, connector);
  }
  server::redirectReply(reply, request, url, 303);
  reply.headers.emplace_back(
      "Set-Cookie", concat(kStateCookie, "=", state, cookieAttributes(redirectURI, "600")));
}

void app::handleCallback(server::Reply& reply, server::Request& request) const {
  const oauth2::OAuthConfig config = oauth2Config({});
  const oauth2::Exchange exchange{.client = *client, .stop = request.stop};
  support::Result<oauth2::TokenResponse> token = support::fail("");
  if (request.method == "GET") {
    if (const std::string_view error = request.formValue("error"); !error.empty()) {
      server::errorReply(reply, 400, concat(error, ": ", request.formValue("error_description")));
      return;
    }
    const std::string_view code = request.formValue("code");
    if (code.empty()) {
      server::errorReply(reply, 400,
                         concat("no code in request: ", support::formatForm(request.form())));
      return;
    }
    // The state must come back to the browser that started the login: the one
    // holding it in its cookie. An absent or empty cookie matches nothing.
    const std::string_view expected = cookieValue(request, kStateCookie);
    const std::string_view state = request.formValue("state");
    if (expected.empty() || state != expected) {
      server::errorReply(
          reply, 400,
          concat("expected state ", support::quote(expected), " got ", support::quote(state)));
      return;
    }
    token = oauth2::exchangeCode(exchange, config, code);
    // The state is spent, whatever the exchange gives.
    reply.headers.emplace_back("Set-Cookie",
                               concat(kStateCookie, "=", cookieAttributes(redirectURI, "0")));
  } else if (request.method == "POST") {
    const std::string_view refresh = request.formValue("refresh_token");
    if (refresh.empty()) {
      server::errorReply(
          reply, 400, concat("no refresh_token in request: ", support::formatForm(request.form())));
      return;
    }
    token = oauth2::refreshToken(exchange, config, refresh);
  } else {
    server::errorReply(reply, 400, concat("method not implemented: ", request.method));
    return;
  }
  if (!token) {
    server::errorReply(reply, 500, concat("failed to get token: ", token.error().message()));
    return;
  }

  const auto idToken = token->rawMember("id_token");
  if (!idToken || !idToken->is_string()) {
    server::errorReply(reply, 500, "no id_token in token response");
    return;
  }
  const std::string& rawIDToken = idToken->get_ref<const std::string&>();
  auto verified = verifier->verify(request.stop, rawIDToken);
  if (!verified) {
    server::errorReply(reply, 500,
                       concat("failed to verify ID token: ", verified.error().message()));
    return;
  }
  const auto accessToken = token->rawMember("access_token");
  if (!accessToken || !accessToken->is_string()) {
    server::errorReply(reply, 500, "no access_token in token response");
    return;
  }
  // The claims as one JSON value, without the white space around it.
  const std::string_view claims = support::trimJSONSpace(verified->claims);
  if (claims.empty()) {
    server::errorReply(reply, 500, "error decoding ID token claims: oidc: claims not set");
    return;
  }
  if (auto valid = support::validateJSON(claims); !valid) {
    server::errorReply(reply, 500,
                       concat("error decoding ID token claims: ", valid.error().message()));
    return;
  }
  auto indented = support::indentJSON(claims);
  if (!indented) {
    server::errorReply(reply, 500,
                       concat("error indenting ID token claims: ", indented.error().message()));
    return;
  }
  renderToken(reply, redirectURI, rawIDToken, accessToken->get_ref<const std::string&>(),
              token->refreshToken, *indented);
  // The page holds live tokens: no cache keeps it, no Referer carries its URL
  // away, no other site frames it.
  reply.setHeader("Cache-Control", "no-store");
  reply.setHeader("Referrer-Policy", "no-referrer");
  reply.setHeader("X-Frame-Options", "DENY");
}

}  // namespace morvane
