#pragma once

#include <string>
#include <string_view>

#include "server/http.hpp"

namespace morvane {

// The five texts of the token page.
struct tokenTmplData {
  std::string IDToken;
  std::string AccessToken;
  std::string RefreshToken;
  std::string RedirectURL;
  std::string Claims;
};

enum class PageTemplate { index, token };

// Writes a page into the reply with status 200 and "text/html; charset=utf-8".
// Each insertion is escaped for where it stands: element text and attribute
// values by htmlEscape, the refresh form's action by urlFilter, urlNormalize
// and htmlEscape.
void renderTemplate(server::Reply& reply, PageTemplate page, const tokenTmplData* data);
void renderIndex(server::Reply& reply);
void renderToken(server::Reply& reply, std::string_view redirectURL, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims);

// NUL becomes U+FFFD; " & ' + < > become &#34; &amp; &#39; &#43; &lt; &gt;.
void appendHTMLEscaped(std::string& out, std::string_view text);

// A URL whose scheme is not http, https or mailto becomes an inert fragment.
std::string_view urlFilter(std::string_view url) noexcept;
inline constexpr std::string_view kRefusedURL = "#ZmorvaneZ";

// Percent-encodes (lower-case) every byte that may not stand in a URL as it
// is; valid escapes and the reserved characters are kept.
void appendURLNormalized(std::string& out, std::string_view url);

}  // namespace morvane
