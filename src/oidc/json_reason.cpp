/*
 * Words a JSON decoding failure according to whether the response claimed to be JSON; the
 * comparison uses only the parsed media type, while the mismatch message quotes the Content-Type
 * exactly as it was passed in.
 */
#include "oidc/json_reason.hpp"

#include "support/error.hpp"
#include "support/quote.hpp"

namespace morvane::oidc {

std::string jsonDecodeReason(std::string_view contentType, support::MediaTypeRule rule,
                             std::string_view error) {
  if (support::parseMediaType(contentType, rule).type == "application/json")
    return support::concat("got Content-Type = application/json, but could not unmarshal as JSON: ",
                           error);
  return support::concat("expected Content-Type = application/json, got ",
                         support::quote(contentType), ": ", error);
}

}  // namespace morvane::oidc
