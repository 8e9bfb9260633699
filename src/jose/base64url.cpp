/*
 * Fixes the base64 variants used for JOSE on top of the shared codec; the line-break option is set
 * on a local copy, so kBase64URL itself never changes.
 */
#include "jose/base64url.hpp"

#include "support/base64.hpp"

namespace morvane::jose {

support::Result<std::string> decodeBase64URL(std::string_view text, bool skipLineBreaks) {
  support::Base64Form form = support::kBase64URL;
  form.skipLineBreaks = skipLineBreaks;
  return support::decodeBase64(text, form);
}

std::string encodeBase64URL(std::string_view bytes) {
  return support::encodeBase64(bytes, support::kBase64URL);
}

support::Result<std::string> decodeBase64Std(std::string_view text) {
  return support::decodeBase64(text, support::kBase64Std);
}

}  // namespace morvane::jose
