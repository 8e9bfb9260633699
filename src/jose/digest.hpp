#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::jose {

// SHA-256, the one way this program reaches it: the digest is fetched from
// OpenSSL once per process (a lookup by name takes a lock on every call).
using SHA256Digest = std::array<unsigned char, 32>;

// False only when OpenSSL cannot make the digest (it then lacks memory).
bool sha256(std::string_view bytes, SHA256Digest& out) noexcept;

// The digest as bytes; an error only when OpenSSL fails.
support::Result<std::string> sha256(std::string_view bytes);

}  // namespace morvane::jose
