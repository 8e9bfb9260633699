#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jose/digest.hpp"
#include "support/error.hpp"
#include "support/openssl.hpp"

namespace morvane::jose {

// The algorithms this program signs with (client assertions).
enum class SigningAlgorithm { RS256, PS256, ES256, ES384, EdDSA };

std::string_view nameOf(SigningAlgorithm alg) noexcept;

// A private key of this program's own, for signing. Read-only once made, so
// one key signs on every thread at once.
class SigningKey {
 public:
  enum class Kind { rsa, p256, p384, ed25519 };

  // Reads a PEM private key (PKCS#8, or the traditional RSA and EC forms),
  // unencrypted: RSA of at least 2,048 bits, EC on P-256 or P-384, or Ed25519.
  // `what` names the key in the errors ("client-key \"key.pem\""): "<what>
  // holds a public key or a certificate, not a private key"; "<what> holds no
  // PEM private key"; "<what> is encrypted; ..."; "<what> is an RSA key of
  // <n> bits; at least 2048 are needed"; "<what> is an EC key on <curve>; only
  // P-256 and P-384 are taken"; "<what> is a <type> key; RSA, EC (P-256,
  // P-384) and Ed25519 keys are taken". No error holds the key's bytes.
  static support::Result<SigningKey> fromPEM(std::string_view pem, std::string_view what);

  // A fresh EC P-256 key, made from OpenSSL's random generator.
  static support::Result<SigningKey> generateP256();

  Kind kind() const noexcept { return kind_; }
  // "RSA", "EC P-256", "EC P-384" or "Ed25519".
  std::string_view kindName() const noexcept;
  // The public key as a JSON Web Key: the members RFC 7638 requires of its
  // type, and nothing private.
  const nlohmann::json& publicJWK() const noexcept { return publicJWK_; }
  // The RFC 7638 thumbprint: the unpadded base64url SHA-256 of those members
  // in lexical order, without white space.
  const std::string& thumbprint() const noexcept { return thumbprint_; }

  // The signature of `input` as JWS writes it (ES256/ES384: R||S). An
  // algorithm that does not fit the key, or OpenSSL's refusal, fails.
  support::Result<std::string> sign(SigningAlgorithm alg, std::string_view input) const;

  // A compact JWS of `payload` (the exact bytes signed) under `header`, whose
  // "alg" is set to `alg`. A header text that is not UTF-8 fails.
  support::Result<std::string> signCompact(SigningAlgorithm alg, nlohmann::json header,
                                           std::string_view payload) const;

  EVP_PKEY* key() const noexcept { return key_.get(); }

 private:
  SigningKey() = default;
  // The key with its public members and thumbprint.
  static support::Result<SigningKey> withKey(support::PKeyPtr key, Kind kind);
  support::PKeyPtr key_;
  Kind kind_ = Kind::rsa;
  nlohmann::json publicJWK_;
  std::string thumbprint_;
};

// The algorithm `key` signs with for a peer that lists `listed` (empty: it
// lists none): ES256 or ES384 for EC by the curve, PS256 when listed and
// RS256 otherwise for RSA, EdDSA for Ed25519. nullopt when a list is given
// and that algorithm is not on it, and for Ed25519 when EdDSA is not listed.
std::optional<SigningAlgorithm> algorithmFor(const SigningKey& key,
                                             std::span<const std::string> listed);

}  // namespace morvane::jose
