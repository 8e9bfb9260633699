#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::jose {

// Unpadded base64url (RFC 4648 section 5). With skipLineBreaks, CR and LF are
// passed over; any other byte outside the alphabet, "=" included, is an error
// naming its offset ("illegal base64 data at input byte 4").
support::Result<std::string> decodeBase64URL(std::string_view text, bool skipLineBreaks = false);
std::string encodeBase64URL(std::string_view bytes);

// Standard base64 with "=" padding, as certificates in "x5c" are written.
support::Result<std::string> decodeBase64Std(std::string_view text);

}  // namespace morvane::jose
