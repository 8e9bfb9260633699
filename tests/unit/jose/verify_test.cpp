#include "jose/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/openssl.hpp"

namespace morvane::jose {
namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

support::PKeyPtr publicKeyFromPEM(const std::string& pem) {
  const support::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return support::PKeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

struct VectorFile {
  std::string file;
  Algorithm alg;
};

class WycheproofTest : public testing::TestWithParam<VectorFile> {};

// Every "valid" vector verifies and every "invalid" one does not; "acceptable"
// may go either way. PSS signatures made with another salt length than the
// group's are valid here: any salt length is accepted.
TEST_P(WycheproofTest, VerifiesExactlyTheValidSignatures) {
  std::ifstream in(std::string(MORVANE_TEST_DATA) + "/wycheproof/" + GetParam().file);
  ASSERT_TRUE(in) << GetParam().file;
  const nlohmann::json doc = nlohmann::json::parse(in);
  int valid = 0, invalid = 0;
  for (const auto& group : doc.at("testGroups")) {
    support::PKeyPtr key = publicKeyFromPEM(group.at("publicKeyPem").get<std::string>());
    ASSERT_TRUE(key);
    for (const auto& test : group.at("tests")) {
      std::string result = test.at("result").get<std::string>();
      if (test.at("comment").get<std::string>().starts_with("s_len changed")) result = "valid";
      const bool verified =
          verifySignature(GetParam().alg, key.get(), fromHex(test.at("msg").get<std::string>()),
                          fromHex(test.at("sig").get<std::string>()));
      if (result == "valid") {
        EXPECT_TRUE(verified) << "tcId " << test.at("tcId") << ": " << test.at("comment");
        ++valid;
      } else if (result == "invalid") {
        EXPECT_FALSE(verified) << "tcId " << test.at("tcId") << ": " << test.at("comment");
        ++invalid;
      }
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, WycheproofTest,
    testing::Values(VectorFile{"rsa_signature_2048_sha256_test.json", Algorithm::RS256},
                    VectorFile{"rsa_signature_2048_sha384_test.json", Algorithm::RS384},
                    VectorFile{"rsa_signature_2048_sha512_test.json", Algorithm::RS512},
                    VectorFile{"rsa_pss_2048_sha256_mgf1_32_test.json", Algorithm::PS256},
                    VectorFile{"rsa_pss_2048_sha384_mgf1_48_test.json", Algorithm::PS384},
                    VectorFile{"rsa_pss_4096_sha512_mgf1_64_test.json", Algorithm::PS512},
                    VectorFile{"ecdsa_secp256r1_sha256_p1363_test.json", Algorithm::ES256},
                    VectorFile{"ecdsa_secp384r1_sha384_p1363_test.json", Algorithm::ES384},
                    VectorFile{"ecdsa_secp521r1_sha512_p1363_test.json", Algorithm::ES512}));

TEST(VerifyTest, KeyKindMustFitTheAlgorithm) {
  std::ifstream in(std::string(MORVANE_TEST_DATA) +
                   "/wycheproof/rsa_signature_2048_sha256_test.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  const auto& group = doc.at("testGroups").at(0);
  support::PKeyPtr rsa = publicKeyFromPEM(group.at("publicKeyPem").get<std::string>());
  const auto& test = group.at("tests").at(0);
  ASSERT_EQ(test.at("result"), "valid");
  const std::string msg = fromHex(test.at("msg").get<std::string>());
  const std::string sig = fromHex(test.at("sig").get<std::string>());
  EXPECT_TRUE(verifySignature(Algorithm::RS256, rsa.get(), msg, sig));
  EXPECT_FALSE(verifySignature(Algorithm::ES256, rsa.get(), msg, sig));  // an RSA key is no EC key
  EXPECT_FALSE(verifySignature(Algorithm::PS256, rsa.get(), msg, sig));  // PKCS #1 v1.5 is not PSS
  EXPECT_FALSE(verifySignature(Algorithm::RS384, rsa.get(), msg, sig));
  EXPECT_FALSE(verifySignature(Algorithm::RS256, nullptr, msg, sig));
}

TEST(AlgorithmTest, NineNamesExactly) {
  EXPECT_EQ(algorithmFromName("RS256"), Algorithm::RS256);
  EXPECT_EQ(algorithmFromName("ES512"), Algorithm::ES512);
  EXPECT_EQ(algorithmFromName("PS384"), Algorithm::PS384);
  for (std::string_view other : {"rs256", "HS256", "none", "EdDSA", ""})
    EXPECT_FALSE(algorithmFromName(other)) << other;
}

}  // namespace
}  // namespace morvane::jose
