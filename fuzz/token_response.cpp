// The token response reader, JSON and form-encoded: a selector byte picks the
// Content-Type, the rest is the body.

#include <array>
#include <chrono>
#include <string_view>

#include "fuzz.hpp"
#include "oauth2/oauth2.hpp"

// Parses an arbitrary body as a token response under one of eight content types. A failure must
// carry a message and a success an access token; the raw members are then looked up only to run
// that code, whether present or not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > oauth2::kMaxTokenResponse) return 0;
  std::string_view input = fuzz::text(data, size);
  static constexpr std::array<std::string_view, 8> kTypes = {
      "application/json",
      "application/x-www-form-urlencoded",
      "text/plain; charset=utf-8",
      "",
      "application/json; charset=utf-8",
      "Application/X-WWW-Form-Urlencoded; charset=utf-8",
      "text/plain",
      "text/html"};
  // The mask keeps the index within the eight entries, so the table's size and the mask must
  // change together. A selector of 0x0D picks entry 5, the mixed-case form type.
  const std::string_view contentType = kTypes[fuzz::takeByte(input) & 7];
  // A fixed clock: 2026-03-01T00:00:00Z.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1772323200));

  // With `now` fixed, the same input gives the same result on every run.
  auto token = oauth2::parseTokenResponse(contentType, input, now);
  if (!token) {
    fuzz::check(!token.error().message().empty(), "an error has a message");
    return 0;
  }
  fuzz::check(!token->accessToken.empty(), "a token response has an access token");
  for (std::string_view name :
       {"access_token", "token_type", "refresh_token", "expires_in", "id_token", "scope"}) {
    (void)token->rawMember(name);
  }
  return 0;
}
