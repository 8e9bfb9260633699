/*
 * Makes signed tokens for tests and checks DPoP proofs. A TestSigner generates its own key from
 * the algorithm name, publishes the public half as a JWK and signs payloads into compact JWS
 * strings with OpenSSL. The first letter of the name chooses between EC and RSA throughout, and
 * its ending chooses the digest, so key, JWK and signature agree. dpopProofClaims() goes the other
 * way: it takes a proof apart with the jose code and returns its claims.
 */
#include "testing/jwt_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "jose/base64url.hpp"
#include "jose/jws.hpp"

namespace morvane::testing_support {
namespace {

// Big-endian bytes of a key parameter, zero-filled on the left up to pad. An EC coordinate needs
// this: one that fits in 31 bytes still has to be 32 long for P-256. With pad 0 the result is
// minimal, so 65537 gives the three bytes 01 00 01.
std::string bnBytes(EVP_PKEY* key, const char* name, std::size_t pad = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error("get bn param");
  // OpenSSL allocated the number because raw was null, so it has to be freed here.
  const support::BIGNUMPtr bn(raw);
  std::string out(std::max<std::size_t>(pad, static_cast<std::size_t>(BN_num_bytes(bn.get()))),
                  '\0');
  BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()),
               static_cast<int>(out.size()));
  return out;
}

std::size_t curveBytes(const std::string& alg) {
  // 521 bits need 66 bytes, as 65 hold just 520.
  return alg == "ES512" ? 66 : alg == "ES384" ? 48 : 32;
}

}  // namespace

// Each signer gets a fresh key, so two with the same kid still can't verify each other's tokens. A
// name that doesn't start with 'E' gets an RSA key.
TestSigner::TestSigner(std::string alg, std::string kid)
    : alg_(std::move(alg)), kid_(std::move(kid)) {
  if (alg_[0] == 'E') {
    key_.reset(EVP_EC_gen(alg_ == "ES512" ? "P-521" : alg_ == "ES384" ? "P-384" : "P-256"));
  } else {
    key_.reset(EVP_RSA_gen(2048));
  }
  if (key_ == nullptr) throw std::runtime_error("key generation failed");
}

nlohmann::json TestSigner::publicJWK() const {
  nlohmann::json jwk;
  if (alg_[0] == 'E') {
    const std::size_t size = curveBytes(alg_);
    jwk = {{"kty", "EC"},
           {"crv", alg_ == "ES512"   ? "P-521"
                   : alg_ == "ES384" ? "P-384"
                                     : "P-256"},
           {"x", jose::encodeBase64URL(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, size))},
           {"y", jose::encodeBase64URL(bnBytes(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size))}};
  } else {
    jwk = {{"kty", "RSA"},
           {"n", jose::encodeBase64URL(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
           {"e", jose::encodeBase64URL(bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  if (!kid_.empty()) jwk["kid"] = kid_;
  return jwk;
}

std::string TestSigner::sign(const std::string& payload, const nlohmann::json& extraHeader,
                             bool withKid) const {
  nlohmann::json header = {{"alg", alg_}};
  if (withKid && !kid_.empty()) header["kid"] = kid_;
  // Copied last, so a test can override alg or kid in the header; the signature is still made with
  // alg_ and this signer's key.
  for (auto it = extraHeader.begin(); it != extraHeader.end(); ++it) header[it.key()] = it.value();
  const std::string input =
      jose::encodeBase64URL(header.dump()) + "." + jose::encodeBase64URL(payload);
  const EVP_MD* md = alg_.ends_with("512")   ? EVP_sha512()
                     : alg_.ends_with("384") ? EVP_sha384()
                                             : EVP_sha256();
  const support::MDCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key_.get()) == 1;
  // RSA keys sign with PKCS #1 v1.5 padding unless told otherwise. pctx belongs to ctx and isn't
  // freed separately.
  if (ok && alg_[0] == 'P') ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1;
  std::size_t length = 0;
  // The first call, without a buffer, gives the largest possible length. The second gives the real
  // one, which can be shorter for ECDSA, hence the second resize.
  ok =
      ok && EVP_DigestSign(ctx.get(), nullptr, &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  sig.resize(length);
  ok =
      ok && EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) throw std::runtime_error("signing failed");
  sig.resize(length);
  if (alg_[0] == 'E') {
    // DER to R||S.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    const support::ECDSASigPtr ecdsa(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    // OpenSSL's DER form varies in length, while JWS wants r and s at full width: 64 bytes for
    // ES256, 96 for ES384 and 132 for ES512.
    const std::size_t size = curveBytes(alg_);
    std::string raw(2 * size, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa.get()), reinterpret_cast<unsigned char*>(raw.data()),
                 static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa.get()), reinterpret_cast<unsigned char*>(raw.data() + size),
                 static_cast<int>(size));
    sig = raw;
  }
  return input + "." + jose::encodeBase64URL(sig);
}

// Checks the type, the algorithm, the embedded key and the signature, in that order. The claims
// themselves come back unchecked, for the caller to compare.
support::Result<nlohmann::json> dpopProofClaims(std::string_view proof,
                                                const jose::SigningKey& key) {
  auto jws = jose::parseJWS(proof);
  if (!jws) return support::fail("not a JWS: " + jws.error().message());
  const jose::JWSSignature& signature = jws->signatures.at(0);
  if (signature.header.value("typ", "") != "dpop+jwt" || signature.alg != "ES256")
    return support::fail("header " + signature.header.dump());
  // contains() has to come first, as operator[] on a const object requires the member to exist.
  if (!signature.header.contains("jwk") || signature.header["jwk"] != key.publicJWK())
    return support::fail("the header's jwk is not the key's: " + signature.header.dump());
  auto headerKey = jose::jwkFromJSON(signature.header["jwk"]);
  if (!headerKey || !signature.verifiedBy(*headerKey, *jws))
    return support::fail("the signature does not verify with the header's jwk");
  return nlohmann::json::parse(jws->payload);
}

}  // namespace morvane::testing_support
