#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string_view>

namespace morvane::jose {

// The signature algorithms an ID token may use.
enum class Algorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 };

std::optional<Algorithm> algorithmFromName(std::string_view name) noexcept;

// The digest an algorithm signs with: SHA-256, -384 or -512.
const EVP_MD* digestOf(Algorithm alg) noexcept;

// Whether `signature` is a valid signature of `input` under the public `key`:
// RSASSA-PKCS1-v1_5 for RS*, RSASSA-PSS with MGF1 of the same hash and any salt
// length for PS*, ECDSA with R||S of exactly 64, 96 or 132 bytes for ES* (the
// key's curve is not compared with the algorithm). A key of another kind
// verifies nothing.
bool verifySignature(Algorithm alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature);

}  // namespace morvane::jose
