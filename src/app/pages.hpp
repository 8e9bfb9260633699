#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // The UserInfo block: the answer's claims, indented, or why there are none.
  std::optional<std::string> userInfo;
  // The logout form, when the issuer has an end-session endpoint.
  struct Logout {
    std::string_view endpoint;
    std::string_view idTokenHint;  // empty: left out
    std::string_view clientID;
    std::string_view postLogoutRedirectURI;
  };
  std::optional<Logout> logout;
};

// The token page: the ID token, the access token (then its expiry and its
// claims), the ID token's claims, UserInfo, the refresh token with the form
// that redeems it, and the form that logs out at the issuer.
void renderToken(server::Reply& reply, std::string_view redirectURL, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims, const TokenPageExtras& extras = {});

// A URL whose scheme is not http, https or mailto becomes an inert fragment.
std::string_view urlFilter(std::string_view url) noexcept;
inline constexpr std::string_view kRefusedURL = "#ZmorvaneZ";

// Percent-encodes (lower-case) every byte that may not stand in a URL as it
// is; valid escapes and the reserved characters are kept.
void appendURLNormalized(std::string& out, std::string_view url);

}  // namespace morvane
