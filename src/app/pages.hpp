#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "checks/checks.hpp"
#include "server/http.hpp"

namespace morvane {

// The login page and the token page, each written into the reply with status
// 200 and "text/html; charset=utf-8". Each insertion is escaped for where it
// stands (support::appendTemplateEscaped for text and attribute values).
void renderIndex(server::Reply& reply);

// What the login page offers beyond its fixed rows.
struct LoginPageOptions {
  bool push = false;          // the issuer takes pushed authorization requests
  bool pushRequired = false;  // and requires them: the box is ticked and fixed
  bool dpop = false;          // the issuer takes DPoP proofs this client signs
};

// The login page for `options`, made once and shared by every request: the
// "Push the authorization request (PAR)" row (form name "par", value "yes")
// and the "Bind the tokens to a key (DPoP)" row (form name "dpop", value
// "yes", unticked) before the Login button. Null when no option is set: the
// page as it always was.
std::shared_ptr<const std::string> loginPage(const LoginPageOptions& options);

// The login page `page` made, or the plain one when it is null.
void renderIndex(server::Reply& reply, std::shared_ptr<const std::string> page);

// The same page with one line of text, `notice`, above its form.
void renderIndex(server::Reply& reply, const std::shared_ptr<const std::string>& page,
                 std::string_view notice);

// The forms that ask the issuer about a token or revoke it, for the
// endpoints the issuer has. Each POSTs the token ("token"), its kind
// ("token_type_hint") and the button pressed ("token_action": "introspect" or
// "revoke") to the callback URL, as the refresh form does.
struct TokenActions {
  bool introspect = false;
  bool revoke = false;
  explicit operator bool() const noexcept { return introspect || revoke; }
};
// What the token page shows beyond its five texts, each only when set.
struct TokenPageExtras {
  // The access token's payload, indented, when the token reads as a JWS.
  std::optional<std::string> accessTokenClaims;
  // When the access token expires, as the page says it.
  std::optional<std::string> accessTokenExpiry;
  // The token type of a login that asked for DPoP, as the page says it.
  std::optional<std::string> tokenType;
  // The refresh form asks for DPoP again.
  bool refreshWithDPoP = false;
  // The ID token the refresh form carries back, for the checks of the
  // refreshed one to compare with; empty: none.
  std::string_view refreshIDToken;
  // The issuer checks: the login's, after those of the sources that many
  // logins share.
  const checks::Report* issuerChecks = nullptr;
  std::span<const checks::Prepared* const> sharedChecks;
  // The forms of the access token and of the refresh token that ask the
  // issuer about them or revoke them.
  TokenActions tokenActions;
  // The UserInfo block: the answer's claims, indented, or why there are none.
  std::optional<std::string> userInfo;
  // The logout form, when the issuer has an end-session endpoint.
  struct Logout {
    std::string_view endpoint;
    std::string_view idTokenHint;  // empty: left out
    std::string_view clientID;
    std::string_view postLogoutRedirectURI;
    std::string_view state;  // which the issuer sends back with the browser
  };
  std::optional<Logout> logout;
};

// The token page: the ID token, the access token (then its expiry and its
// claims), the ID token's claims, UserInfo, the refresh token, the issuer
// checks with their JSON's download link, the form that redeems the refresh
// token, each token's introspection and revocation form, and the
// forms that log out at the issuer (a POST, and a GET that carries the same
// parameters in the URL).
void renderToken(server::Reply& reply, std::string_view redirectURI, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims, const TokenPageExtras& extras = {});

// What the issuer said of one token that a token page's form asked about.
struct TokenActionPage {
  std::string_view redirectURI;
  std::string_view token;
  std::string_view tokenTypeHint;  // "access_token", "refresh_token" or empty
  TokenActions actions;
  bool refreshWithDPoP = false;
  // The introspection's answer, indented; none for a revocation.
  std::optional<std::string_view> introspection;
  // The line that reads the answer for the user.
  std::string_view verdict;
};

// The page of a token's introspection (its answer in a block
// "Introspection:", the verdict under it) or revocation (the verdict), then
// the token's forms again (for a refresh token, the refresh form too) and a
// link back to "/".
void renderTokenAction(server::Reply& reply, const TokenActionPage& page);

// A URL whose scheme is not http, https or mailto becomes an inert fragment.
std::string_view urlFilter(std::string_view url) noexcept;
inline constexpr std::string_view kRefusedURL = "#ZmorvaneZ";

// Percent-encodes (lower-case) every byte that may not stand in a URL as it
// is; valid escapes and the reserved characters are kept.
void appendURLNormalized(std::string& out, std::string_view url);

}  // namespace morvane
