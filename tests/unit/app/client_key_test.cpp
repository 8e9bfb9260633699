// --client-key and --client-key-id at start-up: the key is read before the
// issuer is asked anything, and its algorithm follows what the issuer lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "testing/app_fixture.hpp"
#include "testing/test_pki.hpp"

namespace morvane {
namespace {

using testing_support::newPrivateKeyPEM;
using testing_support::writeTempFile;

struct Built {
  std::shared_ptr<testing_support::ScriptedTransport> issuer;
  app a;
  support::Result<server::RouteTable> routes;
};

std::unique_ptr<Built> build(std::string keyFile, std::string keyID,
                             std::vector<std::string> listed = {},
                             std::string clientID = "morvane") {
  auto out = std::make_unique<Built>();
  out->issuer = testing_support::scriptedIssuer(
      testing_support::Discovery{.assertionAlgs = std::move(listed)},
      [](const client::Request&) -> support::Result<client::Response> {
        return support::fail("no exchange is expected");
      });
  out->a.clientID = std::move(clientID);
  out->a.redirectURI = "http://127.0.0.1:5555/callback";
  Settings settings;
  settings.issuerURL = "http://127.0.0.1:5556/vesk";
  settings.listen = "http://127.0.0.1:0";
  settings.clientKeyFile = std::move(keyFile);
  settings.clientKeyID = std::move(keyID);
  out->routes = buildApp(out->a, settings, {}, out->issuer);
  return out;
}

TEST(ClientKeyTest, StartUpRefusals) {
  const std::string publicKey =
      writeTempFile(testing_support::publicKeyPEM(newPrivateKeyPEM("P-256")));
  const std::string weak = writeTempFile(newPrivateKeyPEM("RSA-1024"));
  const std::string p256 = writeTempFile(newPrivateKeyPEM("P-256"));
  const std::string ed25519 = writeTempFile(newPrivateKeyPEM("ED25519"));
  struct Case {
    std::string name, file, keyID;
    std::vector<std::string> listed;
    std::string message;
    bool discovered;  // the refusal comes after discovery
  };
  const Case cases[] = {
      {"Missing",
       "/nonexistent/key.pem",
       "",
       {},
       "failed to read client-key: open /nonexistent/key.pem: No such file or directory",
       false},
      {"Directory", "/", "", {}, "failed to read client-key: read /: Is a directory", false},
      {"Endless",
       "/dev/zero",
       "",
       {},
       "failed to read client-key: read /dev/zero: longer than 1048576 bytes",
       false},
      {"PublicKey",
       publicKey,
       "",
       {},
       "client-key \"" + publicKey + "\" holds a public key or a certificate, not a private key",
       false},
      {"WeakRSA",
       weak,
       "",
       {},
       "client-key \"" + weak + "\" is an RSA key of 1024 bits; at least 2048 are needed",
       false},
      {"KeyIDWithoutKey", "", "k1", {}, "--client-key-id needs --client-key", false},
      {"NoFittingAlgorithm",
       p256,
       "",
       {"RS256", "PS256"},
       "the client key (EC P-256) fits none of the algorithms the issuer lists in "
       "\"token_endpoint_auth_signing_alg_values_supported\": [\"RS256\" \"PS256\"]",
       true},
      {"EdDSAUnlisted",
       ed25519,
       "",
       {},
       "the client key (Ed25519) signs with EdDSA, which the issuer does not list: its discovery "
       "document has no \"token_endpoint_auth_signing_alg_values_supported\"",
       true},
  };
  // Bytes that JSON cannot carry: every assertion would fail, so start-up does.
  auto latin1 = build(p256, "", {}, "caf\xe9");
  ASSERT_FALSE(latin1->routes);
  EXPECT_EQ(latin1->routes.error().message(),
            "the client key cannot sign an assertion: the client ID \"caf\\xe9\" is not valid "
            "UTF-8, which a client assertion must be");
  auto keyID = build(p256, "k\xff", {});
  ASSERT_FALSE(keyID->routes);
  EXPECT_EQ(keyID->routes.error().message(),
            "the client key cannot sign an assertion: the JWS header holds text that is not "
            "valid UTF-8");
  for (const Case& c : cases) {
    auto built = build(c.file, c.keyID, c.listed);
    ASSERT_FALSE(built->routes) << c.name;
    EXPECT_EQ(built->routes.error().message(), c.message) << c.name;
    // A key that cannot be used is found before the issuer is asked anything.
    EXPECT_EQ(built->issuer->requests().size(), c.discovered ? 1u : 0u) << c.name;
  }
}

TEST(ClientKeyTest, TheAssertionsKeyAlgorithmAndAudience) {
  const std::string rsa = writeTempFile(newPrivateKeyPEM("RSA-2048"));
  const std::string ed25519 = writeTempFile(newPrivateKeyPEM("ED25519"));
  struct Case {
    std::string name, file, keyID;
    std::vector<std::string> listed;
    jose::SigningAlgorithm alg;
  };
  const Case cases[] = {
      {"RSAUnlisted", rsa, "", {}, jose::SigningAlgorithm::RS256},
      {"RSAWithPS256", rsa, "registered-1", {"RS256", "PS256"}, jose::SigningAlgorithm::PS256},
      {"Ed25519", ed25519, "", {"EdDSA"}, jose::SigningAlgorithm::EdDSA},
  };
  for (const Case& c : cases) {
    auto built = build(c.file, c.keyID, c.listed);
    ASSERT_TRUE(built->routes) << c.name << ": " << built->routes.error().message();
    const auto& key = built->a.clientKey;
    ASSERT_NE(key, nullptr) << c.name;
    EXPECT_EQ(key->alg, c.alg) << c.name;
    EXPECT_EQ(key->keyID, c.keyID.empty() ? key->key->thumbprint() : c.keyID) << c.name;
    EXPECT_EQ(key->audience, "http://127.0.0.1:5556/vesk") << c.name;
    // Every grant and push of the record carries it.
    EXPECT_EQ(built->a.oauth2Config({}).clientKey, key) << c.name;
  }
  // Without the flag, the secret as before.
  auto plain = build("", "");
  ASSERT_TRUE(plain->routes);
  EXPECT_EQ(plain->a.clientKey, nullptr);
}

// --dpop-key: an EC P-256 key, so that instances behind one load balancer
// bind tokens to one key; without it, a key made at start-up.
TEST(DPoPKeyTest, TheFlagsKeyOrAFreshOne) {
  const std::string p256PEM = newPrivateKeyPEM("P-256");
  const std::string p256 = writeTempFile(p256PEM);
  const std::string p384 = writeTempFile(newPrivateKeyPEM("P-384"));
  const std::string rsa = writeTempFile(newPrivateKeyPEM("RSA-2048"));
  const std::string publicKey = writeTempFile(testing_support::publicKeyPEM(p256PEM));
  const auto build = [](std::string file) {
    auto out = std::make_unique<Built>();
    out->issuer = testing_support::scriptedIssuer(
        testing_support::Discovery{.dpopAlgs = {"ES256"}},
        [](const client::Request&) -> support::Result<client::Response> {
          return support::fail("no exchange is expected");
        });
    out->a.redirectURI = "http://127.0.0.1:5555/callback";
    Settings settings;
    settings.issuerURL = "http://127.0.0.1:5556/vesk";
    settings.listen = "http://127.0.0.1:0";
    settings.dpopKeyFile = std::move(file);
    out->routes = buildApp(out->a, settings, {}, out->issuer);
    return out;
  };
  struct Case {
    std::string name, file, message;
  };
  const Case cases[] = {
      {"Missing", "/nonexistent/dpop.pem",
       "failed to read dpop-key: open /nonexistent/dpop.pem: No such file or directory"},
      {"P384", p384,
       "dpop-key \"" + p384 +
           "\" is an EC P-384 key; DPoP proofs are signed with ES256, which takes an EC P-256 key"},
      {"RSA", rsa,
       "dpop-key \"" + rsa +
           "\" is an RSA key; DPoP proofs are signed with ES256, which takes an EC P-256 key"},
      {"PublicKey", publicKey,
       "dpop-key \"" + publicKey + "\" holds a public key or a certificate, not a private key"},
  };
  for (const Case& c : cases) {
    auto built = build(c.file);
    ASSERT_FALSE(built->routes) << c.name;
    EXPECT_EQ(built->routes.error().message(), c.message) << c.name;
    EXPECT_TRUE(built->issuer->requests().empty()) << c.name;
  }
  // Two instances given one file sign with one key; two without it, each its own.
  auto first = build(p256), second = build(p256), fresh = build(""), other = build("");
  for (auto* b : {&first, &second, &fresh, &other}) {
    ASSERT_TRUE((*b)->routes) << (*b)->routes.error().message();
    ASSERT_NE((*b)->a.dpopKey, nullptr);
  }
  EXPECT_EQ(first->a.dpopKey->thumbprint(), second->a.dpopKey->thumbprint());
  EXPECT_EQ(first->a.dpopKey->publicJWK(), jose::SigningKey::fromPEM(p256PEM, "key")->publicJWK());
  EXPECT_NE(fresh->a.dpopKey->thumbprint(), other->a.dpopKey->thumbprint());
  EXPECT_NE(fresh->a.dpopKey->thumbprint(), first->a.dpopKey->thumbprint());
}

}  // namespace
}  // namespace morvane
