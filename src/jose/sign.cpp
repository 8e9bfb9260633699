/*
 * Loads or makes private keys and signs compact JWS messages with them. fromPEM and generateP256
 * both end in withKey, which derives the public JWK and its thumbprint once, so that a finished
 * SigningKey carries them along. algorithmFor picks an algorithm that suits the key and the other
 * side's list; signCompact then writes the header and calls sign. sign refuses an algorithm that
 * does not fit the kind of key, and converts ECDSA results from OpenSSL's DER to the fixed-width
 * form JWS uses.
 */
#include "jose/sign.hpp"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "jose/base64url.hpp"
#include "support/quote.hpp"

namespace morvane::jose {
namespace {

using support::concat;
using support::fail;
using support::Result;

// The bytes of a big number, left-padded to `width`.
std::string paddedBytes(const BIGNUM* number, int width) {
  // The number 5 at width 4 becomes 00 00 00 05. A number too large for the width gives an empty
  // string, which callers treat as failure.
  std::string out(static_cast<std::size_t>(width), '\0');
  if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(out.data()), width) != width) return {};
  return out;
}

std::string bignumParam(EVP_PKEY* key, const char* name, int width = 0) {
  // Starting from null makes OpenSSL allocate the number, which the smart pointer below then owns.
  // A width of 0 means the shortest form: an RSA exponent of 65537 takes three bytes and encodes
  // as "AQAB".
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  const support::BIGNUMPtr number(raw);
  return paddedBytes(number.get(), width > 0 ? width : BN_num_bytes(number.get()));
}

// The members RFC 7638 requires, in lexical order, so that the object's dump
// is the thumbprint's input.
Result<nlohmann::json> requiredMembers(EVP_PKEY* key, SigningKey::Kind kind) {
  // This JSON type keeps its members sorted by name, so the order of the assignments below does
  // not affect the dump. Only public members may be added, and an extra one would change the
  // thumbprint.
  nlohmann::json jwk = nlohmann::json::object();
  switch (kind) {
    case SigningKey::Kind::rsa: {
      const std::string n = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
      const std::string e = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (n.empty() || e.empty()) return fail("cannot read the RSA key's public numbers");
      jwk["e"] = encodeBase64URL(e);
      jwk["kty"] = "RSA";
      jwk["n"] = encodeBase64URL(n);
      break;
    }
    case SigningKey::Kind::p256:
    case SigningKey::Kind::p384: {
      // Coordinates keep their leading zero bytes, so the width comes from the curve. The shortest
      // form would give a different thumbprint for about one key in 128.
      const int width = kind == SigningKey::Kind::p256 ? 32 : 48;
      const std::string x = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, width);
      const std::string y = bignumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, width);
      if (x.empty() || y.empty()) return fail("cannot read the EC key's public point");
      jwk["crv"] = kind == SigningKey::Kind::p256 ? "P-256" : "P-384";
      jwk["kty"] = "EC";
      jwk["x"] = encodeBase64URL(x);
      jwk["y"] = encodeBase64URL(y);
      break;
    }
    case SigningKey::Kind::ed25519: {
      std::string x(32, '\0');
      std::size_t length = x.size();
      if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(x.data()), &length) !=
              1 ||
          length != x.size()) {
        return fail("cannot read the Ed25519 key's public half");
      }
      jwk["crv"] = "Ed25519";
      jwk["kty"] = "OKP";
      jwk["x"] = encodeBase64URL(x);
      break;
    }
  }
  return jwk;
}

// Ties an algorithm to one kind of key, and for ECDSA to one curve as well: ES256 with a P-384 key
// is refused, although OpenSSL itself could sign SHA-256 digests with it.
bool fits(SigningAlgorithm alg, SigningKey::Kind kind) {
  switch (alg) {
    case SigningAlgorithm::RS256:
    case SigningAlgorithm::PS256:
      return kind == SigningKey::Kind::rsa;
    case SigningAlgorithm::ES256:
      return kind == SigningKey::Kind::p256;
    case SigningAlgorithm::ES384:
      return kind == SigningKey::Kind::p384;
    case SigningAlgorithm::EdDSA:
      return kind == SigningKey::Kind::ed25519;
  }
  return false;
}

// The default covers RS256, PS256 and ES256. A null name tells OpenSSL to use no separate digest,
// which Ed25519 requires.
const char* digestName(SigningAlgorithm alg) {
  switch (alg) {
    case SigningAlgorithm::ES384:
      return "SHA384";
    case SigningAlgorithm::EdDSA:
      return nullptr;  // Ed25519 hashes as part of the scheme
    default:
      return "SHA256";
  }
}

// JWS writes an ECDSA signature as R||S, each the curve's size.
Result<std::string> rawECDSA(std::string_view der, int width) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const support::ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &bytes, static_cast<long>(der.size())));
  if (!sig) return fail("cannot read the ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out = paddedBytes(r, width);
  // DER drops leading zeros, while a JWS reader splits the signature in the middle. Padding both
  // halves gives 64 bytes at width 32, whatever the numbers are.
  const std::string second = paddedBytes(s, width);
  if (out.empty() || second.empty()) return fail("cannot write the ECDSA signature");
  return out + second;
}

}  // namespace

// These spellings go into the "alg" header and are compared with the listed names in algorithmFor,
// so they must match the registered names exactly, including case.
std::string_view nameOf(SigningAlgorithm alg) noexcept {
  switch (alg) {
    case SigningAlgorithm::RS256:
      return "RS256";
    case SigningAlgorithm::PS256:
      return "PS256";
    case SigningAlgorithm::ES256:
      return "ES256";
    case SigningAlgorithm::ES384:
      return "ES384";
    case SigningAlgorithm::EdDSA:
      return "EdDSA";
  }
  return "";
}

Result<SigningKey> SigningKey::fromPEM(std::string_view pem, std::string_view what) {
  if (pem.find("-----BEGIN ") == std::string_view::npos)
    return fail(concat(what, " holds no PEM private key"));
  // Finds both kinds of encrypted PEM: the one with ENCRYPTED in its BEGIN line and the older one
  // with it in a Proc-Type header. Testing before the parse allows a more helpful message than a
  // failed read would.
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return fail(concat(what,
                       " is encrypted; give the key unencrypted (openssl pkey -in <file> -out "
                       "<new file> asks for the pass phrase and writes it so)"));
  }
  const support::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No pass phrase is ever asked for: the callback gives none.
  const auto noPassphrase = [](char*, int, int, void*) { return 0; };
  // With no callback OpenSSL would prompt for a pass phrase on the terminal. The BIO reads from
  // the caller's memory without copying, which holds because it does not outlive this call.
  support::PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                           : nullptr);
  if (!key) {
    const bool publicOnly = pem.find("PUBLIC KEY-----") != std::string_view::npos ||
                            pem.find("CERTIFICATE-----") != std::string_view::npos;
    return fail(concat(what, publicOnly ? " holds a public key or a certificate, not a private key"
                                        : " holds no PEM private key"));
  }
  Kind kind = Kind::rsa;
  // RSA keys restricted to PSS have a type number of their own, so they do not match the RSA case
  // and are refused in the default branch.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key.get());
      if (bits < 2048) {
        return fail(concat(what, " is an RSA key of ", std::to_string(bits),
                           " bits; at least 2048 are needed"));
      }
      kind = Kind::rsa;
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t length = 0;
      if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &length) != 1) {
        return fail(concat(what, " is an EC key on a curve that has no name"));
      }
      const std::string_view name(group, length);
      // The same curve goes by its OpenSSL name or its NIST name, and both spellings are accepted.
      if (name == "prime256v1" || name == "P-256") {
        kind = Kind::p256;
      } else if (name == "secp384r1" || name == "P-384") {
        kind = Kind::p384;
      } else {
        return fail(concat(what, " is an EC key on ", name, "; only P-256 and P-384 are taken"));
      }
      break;
    }
    case EVP_PKEY_ED25519:
      kind = Kind::ed25519;
      break;
    default: {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      return fail(concat(what, " is a", type != nullptr ? concat(" ", type) : std::string(),
                         " key; RSA, EC (P-256, P-384) and Ed25519 keys are taken"));
    }
  }
  auto out = withKey(std::move(key), kind);
  if (!out) return fail(concat(what, ": ", out.error().message()));
  return out;
}

Result<SigningKey> SigningKey::generateP256() {
  support::PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot make a P-256 key");
  return withKey(std::move(key), Kind::p256);
}

// The order matters: the JWK is dumped before it is moved, and the key is read through its raw
// pointer before its ownership passes to the result.
Result<SigningKey> SigningKey::withKey(support::PKeyPtr key, Kind kind) {
  SigningKey out;
  out.kind_ = kind;
  auto jwk = requiredMembers(key.get(), kind);
  if (!jwk) return std::unexpected(std::move(jwk.error()));
  // dump() without arguments writes no white space, as the thumbprint's input demands. The 32-byte
  // digest becomes 43 characters of unpadded base64url.
  auto digest = sha256(jwk->dump());
  if (!digest) return std::unexpected(std::move(digest.error()));
  out.thumbprint_ = encodeBase64URL(*digest);
  out.publicJWK_ = std::move(*jwk);
  out.key_ = std::move(key);
  return out;
}

std::string_view SigningKey::kindName() const noexcept {
  switch (kind_) {
    case Kind::rsa:
      return "RSA";
    case Kind::p256:
      return "EC P-256";
    case Kind::p384:
      return "EC P-384";
    case Kind::ed25519:
      return "Ed25519";
  }
  return "";
}

Result<std::string> SigningKey::sign(SigningAlgorithm alg, std::string_view input) const {
  if (!fits(alg, kind_))
    return fail(concat("a ", kindName(), " key cannot sign with ", nameOf(alg)));
  const support::MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The tests run from left to right: pctx is set by the init call and belongs to ctx, so it is
  // used only after that call and is not freed. PS256 adds PSS padding with a salt as long as the
  // digest, 32 bytes here, because JWS verifiers expect that length.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), &pctx, digestName(alg), nullptr, nullptr, key_.get(),
                            nullptr) != 1 ||
      (alg == SigningAlgorithm::PS256 &&
       (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))) {
    return fail(concat("cannot set up ", nameOf(alg), " signing"));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = 0;
  // The first call, without a buffer, only asks for the largest possible size. The one-shot
  // function is needed because Ed25519 cannot be fed its input in parts.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, input.size()) != 1)
    return fail(concat(nameOf(alg), " signing failed"));
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes,
                     input.size()) != 1) {
    return fail(concat(nameOf(alg), " signing failed"));
  }
  // A DER signature is often shorter than the size announced, and the second call sets length to
  // what was really written.
  signature.resize(length);
  if (alg == SigningAlgorithm::ES256) return rawECDSA(signature, 32);
  if (alg == SigningAlgorithm::ES384) return rawECDSA(signature, 48);
  return signature;
}

Result<std::string> SigningKey::signCompact(SigningAlgorithm alg, nlohmann::json header,
                                            std::string_view payload) const {
  // The header is the function's own copy. An "alg" given by the caller is overwritten, so the
  // header always names the algorithm used.
  header["alg"] = nameOf(alg);
  std::string headerText;
  try {
    // dump() throws on strings that are not valid UTF-8; catching it here turns that into an
    // ordinary error result.
    headerText = header.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("the JWS header holds text that is not valid UTF-8");
  }
  std::string out = encodeBase64URL(headerText);
  out.push_back('.');
  out += encodeBase64URL(payload);
  // Signs exactly the text built so far, header and payload with one dot between them, so the
  // second dot may be added only afterwards.
  auto signature = sign(alg, out);
  if (!signature) return std::unexpected(std::move(signature.error()));
  out.push_back('.');
  out += encodeBase64URL(*signature);
  return out;
}

std::optional<SigningAlgorithm> algorithmFor(const SigningKey& key,
                                             std::span<const std::string> listed) {
  const auto isListed = [&](SigningAlgorithm alg) {
    return std::ranges::find(listed, nameOf(alg)) != listed.end();
  };
  const auto ifListed = [&](SigningAlgorithm alg) -> std::optional<SigningAlgorithm> {
    // An empty list counts as no stated preference and permits the default algorithm.
    if (listed.empty() || isListed(alg)) return alg;
    return std::nullopt;
  };
  switch (key.kind()) {
    case SigningKey::Kind::rsa:
      // For an RSA key, a list with RS256 and PS256 gives PS256, an empty list gives RS256, and a
      // list with only ES256 gives nothing.
      if (isListed(SigningAlgorithm::PS256)) return SigningAlgorithm::PS256;
      return ifListed(SigningAlgorithm::RS256);
    case SigningKey::Kind::p256:
      return ifListed(SigningAlgorithm::ES256);
    case SigningKey::Kind::p384:
      return ifListed(SigningAlgorithm::ES384);
    case SigningKey::Kind::ed25519:
      // EdDSA has to be listed by name. Unlike the other kinds, an Ed25519 key gets no algorithm
      // from an empty list.
      if (isListed(SigningAlgorithm::EdDSA)) return SigningAlgorithm::EdDSA;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morvane::jose
