#pragma once

#include <string>
#include <string_view>

#include "support/form.hpp"

namespace morvane::oidc {

// Why an issuer's JSON document did not decode, told by its Content-Type
// (read by `rule`): "got Content-Type = application/json, but could not
// unmarshal as JSON: <error>" when it names JSON, otherwise "expected
// Content-Type = application/json, got <quoted Content-Type>: <error>".
std::string jsonDecodeReason(std::string_view contentType, support::MediaTypeRule rule,
                             std::string_view error);

}  // namespace morvane::oidc
