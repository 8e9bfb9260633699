#include "jose/jwk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "jose/base64url.hpp"

namespace morvane::jose {
namespace {

using nlohmann::json;

json cookbook(const std::string& file) {
  std::ifstream in(std::string(MORVANE_TEST_DATA) + "/jose-cookbook/" + file);
  return json::parse(in);
}

json publicPart(json key) {
  for (const char* member : {"d", "p", "q", "dp", "dq", "qi"}) key.erase(member);
  return key;
}

// The RFC 7520 keys: with their private members they verify nothing; their
// public halves verify the published signatures.
TEST(JWKTest, CookbookKeysVerifyTheirSignatures) {
  struct Case {
    std::string file;
    Algorithm alg;
  };
  for (const Case& c : {Case{"4_1.rsa_v15_signature.json", Algorithm::RS256},
                        Case{"4_2.rsa-pss_signature.json", Algorithm::PS384},
                        Case{"4_3.ecdsa_signature.json", Algorithm::ES512}}) {
    const json vector = cookbook(c.file);
    const std::string input = vector.at("signing").at("sig-input").get<std::string>();
    const std::string signature =
        *decodeBase64URL(vector.at("signing").at("sig").get<std::string>());

    auto full = parseJWK(vector.at("input").at("key").dump());
    ASSERT_TRUE(full) << c.file << ": " << full.error().message();
    EXPECT_TRUE(full->isPrivate);
    EXPECT_FALSE(full->verifies(c.alg, input, signature)) << c.file;

    auto pub = parseJWK(publicPart(vector.at("input").at("key")).dump());
    ASSERT_TRUE(pub) << c.file << ": " << pub.error().message();
    EXPECT_FALSE(pub->isPrivate);
    EXPECT_EQ(pub->kid, "bilbo.baggins@hobbiton.example");
    EXPECT_TRUE(pub->verifies(c.alg, input, signature)) << c.file;
    EXPECT_FALSE(pub->verifies(c.alg, input + "x", signature)) << c.file;
  }
}

TEST(JWKTest, RefusedKeys) {
  const json rsa = publicPart(cookbook("4_1.rsa_v15_signature.json").at("input").at("key"));
  const json ec = publicPart(cookbook("4_3.ecdsa_signature.json").at("input").at("key"));
  auto with = [](json key, const std::string& member, json value) {
    key[member] = std::move(value);
    return key.dump();
  };
  auto without = [](json key, const std::string& member) {
    key.erase(member);
    return key.dump();
  };
  // The y coordinate of another point: same length, not on the curve with this x.
  std::string y = *decodeBase64URL(ec.at("y").get<std::string>());
  y.back() = static_cast<char>(y.back() ^ 1);
  struct Case {
    std::string name, key, error;
  };
  const Case cases[] = {
      {"NoKty", without(rsa, "kty"), R"(unknown json web key type "")"},
      {"UnknownKty", with(rsa, "kty", "RSA2"), R"(unknown json web key type "RSA2")"},
      {"RSANoN", without(rsa, "n"), "invalid RSA key, missing n/e values"},
      {"RSABadBase64", with(rsa, "e", "AQAB="),
       R"(json web key member "e": illegal base64 data at input byte 4)"},
      {"RSAIncompletePrivate", with(rsa, "d", "AQAB"),
       "invalid RSA private key, missing d/p/q values"},
      {"KidNotText", with(rsa, "kid", 5), R"(json web key member "kid" is not a string)"},
      {"ECCurve", with(ec, "crv", "P-256K"), R"(unsupported elliptic curve "P-256K")"},
      {"ECShortX", with(ec, "x", encodeBase64URL(std::string(65, 'a'))),
       "invalid EC key, wrong x/y lengths for the curve"},
      {"ECOffCurve", with(ec, "y", encodeBase64URL(y)),
       "invalid EC key, the point is not on the curve"},
      {"ECShortD", with(ec, "d", encodeBase64URL(std::string(32, 'a'))),
       "invalid EC private key, wrong d length for the curve"},
      {"OKPCurve", R"({"kty":"OKP","crv":"X25519","x":"AAAA"})",
       R"(unsupported OKP curve "X25519")"},
      {"OKPShortX", R"({"kty":"OKP","crv":"Ed25519","x":"AAAA"})",
       "invalid Ed25519 key, x must be 32 bytes"},
      {"OctNoK", R"({"kty":"oct"})", "invalid symmetric key, missing k"},
      {"OctWithX5c", R"({"kty":"oct","k":"AAAA","x5c":[]})",
       "invalid symmetric key, it may not carry x5c"},
      {"Duplicate", R"({"kty":"oct","k":"AAAA","k":"BBBB"})",
       R"(duplicate member "k" in json web key)"},
      {"X5tLength", with(rsa, "x5t", encodeBase64URL(std::string(19, 'a'))),
       "invalid x5t thumbprint, wrong length"},
      {"X5cNotBase64", with(rsa, "x5c", json::array({"%%%"})),
       "failed to read x5c certificate: illegal base64 data at input byte 0"},
      {"X5cNotCertificate", with(rsa, "x5c", json::array({"AAAA"})),
       "failed to read x5c certificate: not a DER certificate"},
      {"NotObject", "[1]", "json web key is not an object"},
      {"NotJson", "{", "parse error"},
  };
  for (const Case& c : cases) {
    auto key = parseJWK(c.key);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(key.error().message().starts_with(c.error))
        << c.name << ": " << key.error().message();
  }
  // A hexadecimal thumbprint inside the base64url is read as hexadecimal.
  auto hex = parseJWK(with(rsa, "x5t#S256", encodeBase64URL(std::string(64, 'a'))));
  ASSERT_TRUE(hex) << hex.error().message();
  EXPECT_EQ(hex->x5tSHA256, std::string(32, '\xaa'));
  // Members nobody reads are kept out of the way.
  EXPECT_TRUE(parseJWK(with(rsa, "extra", json::object({{"a", 1}}))));
}

TEST(JWKSTest, DocumentRules) {
  const json rsa = publicPart(cookbook("4_1.rsa_v15_signature.json").at("input").at("key"));
  const json ec = publicPart(cookbook("4_3.ecdsa_signature.json").at("input").at("key"));
  auto two = parseJWKS(json{{"keys", {rsa, ec}}, {"other", 1}}.dump());
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].type, JWK::Type::rsa);
  EXPECT_EQ((*two)[1].type, JWK::Type::ec);

  EXPECT_EQ(parseJWKS(json{{"KEYS", {ec}}}.dump())->size(), 1u);
  EXPECT_EQ(parseJWKS("null")->size(), 0u);
  EXPECT_EQ(parseJWKS(R"({"keys":null})")->size(), 0u);
  EXPECT_EQ(parseJWKS("{}")->size(), 0u);

  json bad = {{"keys", {rsa, json{{"kty", "RSA2"}}, ec}}};
  auto refused = parseJWKS(bad.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(unknown json web key type "RSA2")");
  EXPECT_FALSE(parseJWKS(R"({"keys":{"kty":"oct"}})"));
  EXPECT_FALSE(parseJWKS("[]"));
  EXPECT_FALSE(parseJWKS("<html>"));
  // Duplicates are refused inside keys; elsewhere the later value counts.
  auto dup = parseJWKS(R"({"keys":[{"kty":"oct","k":"AAAA","kty":"oct"}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), R"(duplicate member "kty" in json web key)");
  EXPECT_TRUE(parseJWKS(R"({"x":1,"x":2,"keys":[]})"));
  // Nesting past the reader's bound, in a key or beside the keys.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& document :
       {R"({"keys":[{"kty":"oct","k":)" + deep + "}]}", R"({"other":)" + deep + R"(,"keys":[]})"}) {
    auto refused = parseJWKS(document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "JSON nested deeper than 64 levels");
  }
}

}  // namespace
}  // namespace morvane::jose
