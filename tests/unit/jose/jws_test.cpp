#include "jose/jws.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "jose/base64url.hpp"
#include "jose/compact.hpp"

namespace morvane::jose {
namespace {

using nlohmann::json;

json cookbook(const std::string& file) {
  std::ifstream in(std::string(MORVANE_TEST_DATA) + "/jose-cookbook/" + file);
  return json::parse(in);
}

JWK publicKey(const json& vector) {
  json key = vector.at("input").at("key");
  for (const char* member : {"d", "p", "q", "dp", "dq", "qi"}) key.erase(member);
  return *parseJWK(key.dump());
}

const std::string kPayload =
    "It\xe2\x80\x99s a dangerous business, Frodo, going out your door. You step onto the road, and "
    "if you don't keep "
    "your feet, there\xe2\x80\x99s no knowing where you might be swept off to.";

// The RFC 7520 examples in every serialization they come in verify with their keys.
TEST(JWSTest, CookbookSerializations) {
  for (const std::string file :
       {"4_1.rsa_v15_signature.json", "4_2.rsa-pss_signature.json", "4_3.ecdsa_signature.json"}) {
    const json vector = cookbook(file);
    const JWK key = publicKey(vector);
    for (const json& output : {vector.at("output").at("compact"), vector.at("output").at("json"),
                               vector.at("output").at("json_flat")}) {
      const std::string text = output.is_string() ? output.get<std::string>() : output.dump();
      auto jws = parseJWS(text);
      ASSERT_TRUE(jws) << file << ": " << jws.error().message();
      EXPECT_EQ(jws->payload, kPayload);
      ASSERT_EQ(jws->signatures.size(), 1u);
      EXPECT_EQ(jws->signatures[0].kid, "bilbo.baggins@hobbiton.example");
      EXPECT_TRUE(jws->signatures[0].verifiedBy(key, jws->payload)) << file;
      EXPECT_FALSE(jws->signatures[0].verifiedBy(key, jws->payload + " ")) << file;
      // From the pieces as they came, as the key set verifies.
      EXPECT_TRUE(jws->signatures[0].verifiedBy(key, *jws)) << file;
    }
  }
}

TEST(JWSTest, WhiteSpaceIsRemovedAndHeadersMerge) {
  const json vector = cookbook("4_1.rsa_v15_signature.json");
  std::string compact = vector.at("output").at("compact").get<std::string>();
  compact.insert(40, "\r\n \t");
  compact.insert(10, "\xe2\x80\xa8");  // LINE SEPARATOR
  auto jws = parseJWS(compact);
  ASSERT_TRUE(jws) << jws.error().message();
  EXPECT_TRUE(jws->signatures[0].verifiedBy(publicKey(vector), jws->payload));
  EXPECT_TRUE(jws->signatures[0].verifiedBy(publicKey(vector), *jws));

  // An unprotected header completes the protected one.
  auto merged =
      parseJWS(cookbook("4_6.protected_header_fields.json").at("output").at("json_flat").dump());
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->signatures[0].alg, "HS256");
  EXPECT_EQ(merged->signatures[0].kid, "018c0ae5-4d9b-471b-bfd6-eef314bc7037");

  auto several = parseJWS(cookbook("4_8.multiple_signatures.json").at("output").at("json").dump());
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_EQ(several->signatures.size(), 3u);
}

TEST(JWSTest, RefusedTexts) {
  auto b64 = [](std::string_view s) { return encodeBase64URL(s); };
  const std::string payload = b64(R"({"sub":"a"})");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"TwoParts", b64(R"({"alg":"RS256"})") + "." + payload,
       "compact JWS format must have three parts"},
      {"FourParts", b64(R"({"alg":"RS256"})") + "." + payload + ".c2ln.x",
       "compact JWS format must have three parts"},
      {"DuplicateHeader", b64(R"({"alg":"RS256","alg":"none"})") + "." + payload + ".c2ln",
       R"(failed to read protected header: duplicate member "alg" in protected header)"},
      {"AlgNotText", b64(R"({"alg":5})") + "." + payload + ".c2ln",
       R"(header member "alg" is not a string)"},
      {"HeaderNotObject", b64("[1]") + "." + payload + ".c2ln",
       "protected header is not a JSON object"},
      {"HeaderNotJson", b64("{") + "." + payload + ".c2ln",
       "failed to read protected header: parse error"},
      {"HeaderNulAfterObject",
       b64(std::string("{\"alg\":\"RS256\"}\0x", 17)) + "." + payload + ".c2ln",
       "failed to read protected header: parse error at offset 15"},
      {"JsonNulAfterObject", R"({"payload":")" + payload + "\"}" + std::string(1, '\0'),
       "failed to read JWS JSON: parse error at offset"},
      {"PrivateJwk",
       b64(R"({"alg":"RS256","jwk":{"kty":"oct","k":"AAAA"}})") + "." + payload + ".c2ln",
       "invalid jwk in header: not a public key"},
      {"BadX5c", b64(R"({"alg":"RS256","x5c":["AAAA"]})") + "." + payload + ".c2ln",
       "invalid x5c in header: not a DER certificate"},
      {"PayloadPadding", b64(R"({"alg":"RS256"})") + "." + payload + "=.c2ln",
       "payload: illegal base64 data"},
      {"DeepHeaderMember", b64(R"({"alg":"RS256","jwk":)" + deep + "}") + "." + payload + ".c2ln",
       "failed to read protected header: JSON nested deeper than 64 levels"},
      {"DeepJSONSerialization", R"({"payload":")" + payload + R"(","signatures":)" + deep + "}",
       "failed to read JWS JSON: JSON nested deeper than 64 levels"},
      {"UnprotectedNonce",
       R"({"payload":")" + payload + R"(","protected":")" + b64(R"({"alg":"RS256"})") +
           R"(","header":{"nonce":"n"},"signature":"c2ln"})",
       "nonce may only be in the protected header"},
  };
  for (const Case& c : cases) {
    auto jws = parseJWS(c.text);
    ASSERT_FALSE(jws) << c.name;
    EXPECT_TRUE(jws.error().message().starts_with(c.error))
        << c.name << ": " << jws.error().message();
  }
}

// "crit" may name only "b64"; with b64 false the payload is signed as it is.
TEST(JWSTest, CompactPiecesSplitAtEveryDot) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::array<std::string_view, 5> pieces;
  };
  const Case cases[] = {
      {"", 1, {""}},
      {"a", 1, {"a"}},
      {"h.p.s", 3, {"h", "p", "s"}},
      {"h..s", 3, {"h", "", "s"}},
      {"..", 3, {"", "", ""}},
      {"a.b.c.d.e", 5, {"a", "b", "c", "d", "e"}},
      {"a.b.c.d.e.f.g", 7, {"a", "b", "c", "d", "e"}},  // the fifth ends at its dot
  };
  for (const Case& c : cases) {
    const CompactPieces split = splitCompact(c.text);
    EXPECT_EQ(split.count, c.count) << c.text;
    EXPECT_EQ(split.pieces, c.pieces) << c.text;
  }
}

TEST(JWSTest, CriticalHeaderAndUnencodedPayload) {
  const json vector = cookbook("4_1.rsa_v15_signature.json");
  const JWK key = publicKey(vector);
  auto jws = parseJWS(vector.at("output").at("compact").get<std::string>());
  ASSERT_TRUE(jws);
  JWSSignature sig = jws->signatures[0];
  sig.header["crit"] = json::array({"exp"});
  EXPECT_FALSE(sig.verifiedBy(key, jws->payload));
  sig.header["crit"] = json::array({"b64"});
  EXPECT_TRUE(sig.verifiedBy(key, jws->payload));

  auto unencoded =
      parseJWS(encodeBase64URL(R"({"alg":"RS256","b64":false,"crit":["b64"]})") + ".$.c2ln");
  ASSERT_TRUE(unencoded) << unencoded.error().message();
  EXPECT_EQ(unencoded->payload, "$");
  EXPECT_FALSE(unencoded->signatures[0].b64);
  EXPECT_EQ(unencoded->signatures[0].signingInput("$"),
            encodeBase64URL(R"({"alg":"RS256","b64":false,"crit":["b64"]})") + ".$");
  // The pieces as they came make the same input.
  EXPECT_EQ(unencoded->signatures[0].encodedProtected + "." + unencoded->encodedPayload,
            unencoded->signatures[0].signingInput("$"));
}

}  // namespace
}  // namespace morvane::jose

namespace morvane::jose {
namespace {

// Wycheproof's JWS vectors for the asymmetric keys: every "valid" one verifies
// with the public half of its key and every "invalid" one does not. (The
// symmetric groups do not apply: an ID token signed with a shared secret is
// always refused here.) Three kinds of "invalid" vectors hold genuine
// signatures that these rules accept on purpose: PSS with another salt length
// (any is accepted), and keys whose own "alg", "use" or "key_ops" say otherwise
// (a key's "alg" and "use" are not consulted) while the header names the
// scheme really used.
TEST(JWSTest, WycheproofSignatures) {
  std::ifstream in(std::string(MORVANE_TEST_DATA) + "/wycheproof/json_web_signature_test.json");
  const json doc = json::parse(in);
  int valid = 0, invalid = 0;
  for (const json& group : doc.at("testGroups")) {
    json key = group.at("private");
    if (key.value("kty", "") == "oct") continue;
    for (const char* member : {"d", "p", "q", "dp", "dq", "qi"}) key.erase(member);
    auto jwk = parseJWK(key.dump());
    ASSERT_TRUE(jwk) << group.at("comment") << ": " << jwk.error().message();
    for (const json& test : group.at("tests")) {
      auto jws = parseJWS(test.at("jws").is_string() ? test.at("jws").get<std::string>()
                                                     : test.at("jws").dump());
      const bool verified =
          jws && jws->signatures.size() == 1 && jws->signatures[0].verifiedBy(*jwk, jws->payload);
      // The pieces as they came give the same answer as the decoded bytes encoded again.
      if (jws && jws->signatures.size() == 1) {
        EXPECT_EQ(jws->signatures[0].verifiedBy(*jwk, *jws), verified) << test.at("comment");
      }
      std::string result = test.at("result").get<std::string>();
      const std::string comment = test.at("comment").get<std::string>();
      // "UsingRS256": signed with RS256 by a key that says PS512; genuine when
      // the header names the scheme that was used.
      const bool headerTellsTruth = comment.starts_with("Using") && jws &&
                                    jws->signatures.size() == 1 &&
                                    jws->signatures[0].alg == comment.substr(5);
      if (comment == "SaltLenChanged" || headerTellsTruth || comment.starts_with("rejectWrong")) {
        result = "valid";
      }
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

}  // namespace
}  // namespace morvane::jose
