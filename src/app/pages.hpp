#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace morvane {

// The login page and the token page, each written into the reply with status
// 200 and "text/html; charset=utf-8". Each insertion is escaped for where it
// stands (support::appendTemplateEscaped for text and attribute values).
void renderIndex(server::Reply& reply);
// The token page has a UserInfo block, between the claims and the refresh
// token, only when `userInfo` is set.
void renderToken(server::Reply& reply, std::string_view redirectURL, std::string_view idToken,
                 std::string_view accessToken, std::string_view refreshToken,
                 std::string_view claims, const std::optional<std::string>& userInfo = {});

// A URL whose scheme is not http, https or mailto becomes an inert fragment.
std::string_view urlFilter(std::string_view url) noexcept;
inline constexpr std::string_view kRefusedURL = "#ZmorvaneZ";

// Percent-encodes (lower-case) every byte that may not stand in a URL as it
// is; valid escapes and the reserved characters are kept.
void appendURLNormalized(std::string& out, std::string_view url);

}  // namespace morvane
