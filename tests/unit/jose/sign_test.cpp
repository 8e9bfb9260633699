#include "jose/sign.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <set>
#include <string>
#include <vector>

#include "jose/base64url.hpp"
#include "jose/dpop.hpp"
#include "jose/jws.hpp"
#include "jose/verify.hpp"
#include "testing/test_pki.hpp"

namespace morvane::jose {
namespace {

using testing_support::newPrivateKeyPEM;

// RFC 8037 appendix A.1: the Ed25519 key of the examples, as PKCS #8.
const std::string kRFC8037Key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

// A P-256 key made for these tests; its members and thumbprint as
// scripts/client-jwks (openssl and coreutils) computes them.
const std::string kP256Key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg7EfidgHeNEWRQc3A\n"
    "Qg/3VFDEI0Tn+KjNiI7VhqTD57ihRANCAASNS3pIZaTNeR34ExoiPkDZBdSuyCq5\n"
    "sRj5M66gl2bRTL2co34H6Bo7YqYeA+u6rEm7L9gmO2ffgskTimyVZR/Z\n"
    "-----END PRIVATE KEY-----\n";

SigningKey keyOf(const std::string& pem) {
  auto key = SigningKey::fromPEM(pem, "key");
  if (!key) throw std::runtime_error(key.error().message());
  return std::move(*key);
}

TEST(SigningKeyTest, PublicMembersAndThumbprint) {
  struct Case {
    std::string name, pem;
    nlohmann::json jwk;
    std::string thumbprint;
  };
  const Case cases[] = {
      // RFC 8037 appendix A.2 and A.3.
      {"Ed25519",
       kRFC8037Key,
       {{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}},
       "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k"},
      {"P256",
       kP256Key,
       {{"crv", "P-256"},
        {"kty", "EC"},
        {"x", "jUt6SGWkzXkd-BMaIj5A2QXUrsgqubEY-TOuoJdm0Uw"},
        {"y", "vZyjfgfoGjtiph4D67qsSbsv2CY7Z9-CyROKbJVlH9k"}},
       "2aPYJ1tfE1aXfSxg9CChSU53H0bq-I9LjDGbRbE1rk4"},
      // The traditional form of the same key reads the same.
      {"P256Traditional",
       testing_support::reencodeKey(kP256Key, true),
       {{"crv", "P-256"},
        {"kty", "EC"},
        {"x", "jUt6SGWkzXkd-BMaIj5A2QXUrsgqubEY-TOuoJdm0Uw"},
        {"y", "vZyjfgfoGjtiph4D67qsSbsv2CY7Z9-CyROKbJVlH9k"}},
       "2aPYJ1tfE1aXfSxg9CChSU53H0bq-I9LjDGbRbE1rk4"},
  };
  for (const Case& c : cases) {
    const SigningKey key = keyOf(c.pem);
    EXPECT_EQ(key.publicJWK(), c.jwk) << c.name;
    EXPECT_EQ(key.thumbprint(), c.thumbprint) << c.name;
  }
  // An RSA key's members, nothing private among them.
  const SigningKey rsa = keyOf(newPrivateKeyPEM("RSA-2048"));
  EXPECT_EQ(rsa.publicJWK()["kty"], "RSA");
  EXPECT_EQ(rsa.publicJWK()["e"], "AQAB");
  EXPECT_EQ(decodeBase64URL(rsa.publicJWK()["n"].get<std::string>())->size(), 256u);
  EXPECT_EQ(rsa.publicJWK().size(), 3u);
}

TEST(SigningKeyTest, Ed25519SignsAsRFC8037AppendixA4) {
  const SigningKey key = keyOf(kRFC8037Key);
  auto jws = key.signCompact(SigningAlgorithm::EdDSA, nlohmann::json::object(),
                             "Example of Ed25519 signing");
  ASSERT_TRUE(jws) << jws.error().message();
  EXPECT_EQ(
      *jws,
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
}

// Whether the public half of `key` verifies `signature` over `input` under
// `alg`, by OpenSSL directly for EdDSA and by the verifier for the others.
bool verifies(const SigningKey& key, SigningAlgorithm alg, std::string_view input,
              std::string_view signature) {
  if (alg == SigningAlgorithm::EdDSA) {
    const support::MDCtxPtr ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                            input.size()) == 1;
  }
  const auto verifierAlg = algorithmFromName(nameOf(alg));
  return verifierAlg && verifySignature(*verifierAlg, key.key(), input, signature);
}

TEST(SigningKeyTest, SignaturesVerifyUnderTheirAlgorithm) {
  struct Case {
    std::string kind;
    SigningAlgorithm alg;
    std::size_t signatureBytes;
  };
  const Case cases[] = {
      {"RSA-2048", SigningAlgorithm::RS256, 256}, {"RSA-3072", SigningAlgorithm::PS256, 384},
      {"P-256", SigningAlgorithm::ES256, 64},     {"P-384", SigningAlgorithm::ES384, 96},
      {"ED25519", SigningAlgorithm::EdDSA, 64},
  };
  for (const Case& c : cases) {
    const SigningKey key = keyOf(newPrivateKeyPEM(c.kind));
    auto jws = key.signCompact(c.alg, {{"kid", "k1"}}, R"({"iss":"morvane","jti":"one"})");
    ASSERT_TRUE(jws) << c.kind << ": " << jws.error().message();
    const std::size_t first = jws->find('.'), second = jws->rfind('.');
    const auto header = nlohmann::json::parse(*decodeBase64URL(jws->substr(0, first)));
    EXPECT_EQ(header, (nlohmann::json{{"alg", nameOf(c.alg)}, {"kid", "k1"}})) << c.kind;
    const std::string input = jws->substr(0, second);
    const std::string signature = *decodeBase64URL(jws->substr(second + 1));
    EXPECT_EQ(signature.size(), c.signatureBytes) << c.kind;
    EXPECT_TRUE(verifies(key, c.alg, input, signature)) << c.kind;
    // Another input under the same signature does not verify.
    EXPECT_FALSE(verifies(key, c.alg, input + "x", signature)) << c.kind;
    // Every other algorithm is refused by this key.
    for (SigningAlgorithm other :
         {SigningAlgorithm::RS256, SigningAlgorithm::PS256, SigningAlgorithm::ES256,
          SigningAlgorithm::ES384, SigningAlgorithm::EdDSA}) {
      const bool sameFamily =
          (c.alg == SigningAlgorithm::RS256 || c.alg == SigningAlgorithm::PS256)
              ? (other == SigningAlgorithm::RS256 || other == SigningAlgorithm::PS256)
              : other == c.alg;
      EXPECT_EQ(key.sign(other, "x").has_value(), sameFamily) << c.kind << " " << nameOf(other);
    }
  }
}

TEST(SigningKeyTest, RefusesWhatItCannotSignWith) {
  const std::string p256 = newPrivateKeyPEM("P-256");
  struct Case {
    std::string name, pem, message;
  };
  const Case cases[] = {
      {"Empty", "", "key holds no PEM private key"},
      {"NotPEM", "not a key at all", "key holds no PEM private key"},
      {"BrokenPEM", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "key holds no PEM private key"},
      {"PublicKey", testing_support::publicKeyPEM(p256),
       "key holds a public key or a certificate, not a private key"},
      {"Certificate", testing_support::TestPki::make().caCertPEM,
       "key holds a public key or a certificate, not a private key"},
      {"Encrypted", testing_support::encryptedKeyPEM(p256, "pass phrase"),
       "key is encrypted; give the key unencrypted"},
      {"WeakRSA", newPrivateKeyPEM("RSA-1024"),
       "key is an RSA key of 1024 bits; at least 2048 are needed"},
      {"P521", newPrivateKeyPEM("P-521"),
       "key is an EC key on secp521r1; only P-256 and P-384 are taken"},
      {"X25519", newPrivateKeyPEM("X25519"),
       "key is a X25519 key; RSA, EC (P-256, P-384) and Ed25519 keys are taken"},
  };
  for (const Case& c : cases) {
    auto key = SigningKey::fromPEM(c.pem, "key");
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(key.error().message().starts_with(c.message))
        << c.name << ": " << key.error().message();
  }
}

TEST(DPoPProofTest, HeaderClaimsAndSignature) {
  auto made = SigningKey::generateP256();
  ASSERT_TRUE(made) << made.error().message();
  const SigningKey& key = *made;
  EXPECT_EQ(key.kind(), SigningKey::Kind::p256);
  const auto now = std::chrono::system_clock::from_time_t(1765000000);
  struct Case {
    std::string name;
    DPoPRequest request;
    std::string htu;
    std::optional<std::string> ath, nonce;
  };
  const Case cases[] = {
      {"Token", {"POST", "https://as.example/token", "", ""}, "https://as.example/token", {}, {}},
      {"QueryAndFragmentLeftOut",
       {"POST", "https://as.example/par?tenant=a#x", "", ""},
       "https://as.example/par",
       {},
       {}},
      {"FragmentBeforeQuestionMark",
       {"GET", "https://as.example/me#a?b", "", ""},
       "https://as.example/me",
       {},
       {}},
      // RFC 9449 section 7.1: the access token of the example and its "ath".
      {"UserInfo",
       {"GET", "https://rs.example/me", "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU",
        "eyJ7S_zG.eyJH0-Z.HX4w-7v"},
       "https://rs.example/me",
       "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo",
       "eyJ7S_zG.eyJH0-Z.HX4w-7v"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    auto proof = dpopProof(key, c.request, now);
    ASSERT_TRUE(proof) << c.name << ": " << proof.error().message();
    auto jws = parseJWS(*proof);
    ASSERT_TRUE(jws) << c.name << ": " << jws.error().message();
    const JWSSignature& signature = jws->signatures.at(0);
    EXPECT_EQ(signature.header["typ"], "dpop+jwt") << c.name;
    EXPECT_EQ(signature.alg, "ES256") << c.name;
    // The public key alone, and the proof verifies with it as a server reads it.
    EXPECT_EQ(signature.header["jwk"], key.publicJWK()) << c.name;
    EXPECT_FALSE(signature.header["jwk"].contains("d")) << c.name;
    auto headerKey = jwkFromJSON(signature.header["jwk"]);
    ASSERT_TRUE(headerKey) << c.name;
    EXPECT_TRUE(signature.verifiedBy(*headerKey, *jws)) << c.name;

    const auto claims = nlohmann::json::parse(jws->payload);
    EXPECT_EQ(claims["htm"], c.request.method) << c.name;
    EXPECT_EQ(claims["htu"], c.htu) << c.name;
    EXPECT_EQ(claims["iat"], 1765000000) << c.name;
    EXPECT_EQ(claims.contains("ath"), c.ath.has_value()) << c.name;
    EXPECT_EQ(claims.value("ath", ""), c.ath.value_or("")) << c.name;
    EXPECT_EQ(claims.contains("nonce"), c.nonce.has_value()) << c.name;
    EXPECT_EQ(claims.value("nonce", ""), c.nonce.value_or("")) << c.name;
    const std::string jti = claims["jti"].get<std::string>();
    EXPECT_GE(decodeBase64URL(jti)->size() * 8, 128u) << c.name;
    ids.insert(jti);
  }
  EXPECT_EQ(ids.size(), std::size(cases)) << "a fresh jti for every proof";

  // Only a P-256 key signs a proof.
  auto other = dpopProof(keyOf(newPrivateKeyPEM("P-384")), {"GET", "https://x/", "", ""}, now);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "a DPoP proof is signed with ES256, which a EC P-384 key cannot sign with");
  // Each fresh key is its own.
  EXPECT_NE(SigningKey::generateP256()->thumbprint(), key.thumbprint());
}

TEST(AlgorithmForTest, FollowsTheKeyAndTheList) {
  const SigningKey rsa = keyOf(newPrivateKeyPEM("RSA-2048"));
  const SigningKey p256 = keyOf(kP256Key);
  const SigningKey p384 = keyOf(newPrivateKeyPEM("P-384"));
  const SigningKey ed = keyOf(kRFC8037Key);
  using L = std::vector<std::string>;
  struct Case {
    std::string name;
    const SigningKey* key;
    L listed;
    std::optional<SigningAlgorithm> alg;
  };
  const Case cases[] = {
      {"RSANoList", &rsa, {}, SigningAlgorithm::RS256},
      {"RSAPrefersPS256", &rsa, {"RS256", "PS256"}, SigningAlgorithm::PS256},
      {"RSAOnlyRS256", &rsa, {"RS256", "ES256"}, SigningAlgorithm::RS256},
      {"RSANeither", &rsa, {"ES256", "RS512"}, std::nullopt},
      {"P256NoList", &p256, {}, SigningAlgorithm::ES256},
      {"P256Listed", &p256, {"RS256", "ES256"}, SigningAlgorithm::ES256},
      {"P256NotListed", &p256, {"ES384"}, std::nullopt},
      {"P384", &p384, {"ES384"}, SigningAlgorithm::ES384},
      {"Ed25519Listed", &ed, {"EdDSA"}, SigningAlgorithm::EdDSA},
      // Ed25519 only where the peer says it takes it.
      {"Ed25519NoList", &ed, {}, std::nullopt},
      {"Ed25519NotListed", &ed, {"RS256", "Ed25519"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(algorithmFor(*c.key, c.listed), c.alg) << c.name;
}

}  // namespace
}  // namespace morvane::jose
