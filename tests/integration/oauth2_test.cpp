// Token grants against a real token endpoint on loopback.
#include "oauth2/oauth2.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "client/curl_transport.hpp"
#include "jose/base64url.hpp"
#include "jose/jws.hpp"
#include "support/form.hpp"
#include "testing/await.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/test_pki.hpp"

using morvane::testing_support::awaitTask;

namespace morvane::oauth2 {
namespace {

using testing_support::FakeIssuer;
using testing_support::RecordedRequest;
using testing_support::Reply;

// The tests compare the whole header with this value, so it has to change together with clientID
// and clientSecret in GrantFixture.
const std::string kBasic = "Basic bW9ydmFuZTpzM2NyZXQ=";  // morvane:s3cret

// Sets no status, so the Reply default applies, which the tests rely on as a success. The body is
// taken by value and moved in, so a caller can pass a literal or a string it has just built.
Reply tokenReply(std::string body) {
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Each test, or each row of a table, builds its own fixture, so no remembered style, kept
// connection or recorded request carries over from another. Members are destroyed in reverse
// order: the client goes before the issuer it talks to.
struct GrantFixture {
  FakeIssuer issuer;
  client::IssuerClient client{std::make_shared<client::CurlTransport>(client::CurlSettings{})};
  // An Exchange refers to this cache and does not own one, so what one grant learns is there for
  // the next, and a test can look it up afterwards.
  AuthStyleCache styles;
  OAuthConfig config;
  GrantFixture() {
    // The token URL needs the port of the running issuer, so the config is filled in the
    // constructor body, after the members exist. authStyle is left at its default, which makes the
    // client probe: HTTP Basic first, then the credentials in the body. Tests that need a fixed
    // number of requests set it themselves.
    config = OAuthConfig{.clientID = "morvane",
                         .clientSecret = "s3cret",
                         .tokenURL = issuer.url() + "/token",
                         .redirectURI = "http://127.0.0.1:5555/callback"};
  }
  // Runs one exchange to its end and blocks the test meanwhile. The empty braces are a stop token
  // with no source behind it, so this grant cannot be cancelled; tests of cancellation build their
  // Exchange by hand.
  support::Result<TokenResponse> code(std::string_view c) {
    return awaitTask(exchangeCode(Exchange{client, {}, styles}, config, c));
  }
  // Returns a copy, so the result is a snapshot: requests made later need another call.
  std::vector<RecordedRequest> sent() const { return issuer.requests(); }
};

// The handler answers 401 to anything but the exact Basic header, so two requests for two codes
// mean that neither grant needed a second attempt.
TEST(DetectionTest, BasicAcceptedIsRememberedOnOneConnection) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest& r) {
    return r.header("Authorization") == kBasic ? tokenReply(R"({"access_token":"a1"})")
                                               : Reply{.status = 401};
  });
  auto first = f.code("c1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->clientAuthentication, "client_secret_basic");
  auto second = f.code("c2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->clientAuthentication, "client_secret_basic");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), kBasic);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // The credentials travel in one place only. With Basic accepted the body holds neither the
    // secret nor, as the exact text below shows, a client_id.
    EXPECT_EQ(r.body.find("client_secret"), std::string::npos);
  }
  // The fields come out ordered by name, and ":" and "/" in the redirect URI are escaped as %3A
  // and %2F. The literal is split inside an escape: the "%" ending one line and the "2F" opening
  // the next join into one "%2F".
  EXPECT_EQ(sent[1].body,
            "code=c2&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%"
            "2Fcallback");
  // Both grants went over one kept connection. A client that opened a new one for each exchange
  // would make this 2.
  EXPECT_EQ(f.issuer.connectionsAccepted(), 1u);
}

// An issuer that reads a grant and then closes the connection without an
// answer has the code: it is not sent again, on this connection or another.
// A connection kept from an earlier exchange is where that happens (the
// server may close it at any moment), and where curl would send the request
// again on a fresh connection.
TEST(GrantDeliveryTest, AGrantIsSentOnceWhateverBecomesOfItsConnection) {
  // One way for the connection to fail under a grant. The error is looked for anywhere in the
  // message, since the text before it holds the issuer's port, which differs from run to run.
  struct Case {
    std::string name;
    Reply first;        // the answer to the first grant request
    std::string error;  // after "Post \"<token endpoint>\": "
  };
  // The first row ends the connection before any answer, the second after an answer has begun.
  // They give different messages, but the rule is the same for both: the request went out, so it
  // is not repeated.
  const Case cases[] = {
      {"ClosedAfterReading", Reply{.fault = Reply::Fault::hangUp},
       "the connection ended after the request was sent, with no answer; it is not sent again"},
      {"ResetMidAnswer", Reply{.body = std::string(4000, ' '), .fault = Reply::Fault::resetMidBody},
       "oauth2: cannot fetch token: Recv failure: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    // Without this first exchange the grant would open a new connection, and the case of a reused
    // one would go untested.
    f.issuer.on("/warm", [](const RecordedRequest&) { return Reply{.body = "ok"}; });
    std::atomic<int> grants = 0;
    // Only the first grant meets the fault. Were the client to send "c1" again, the second request
    // would get a token, so the exchange would succeed and the ASSERT_FALSE below would fail.
    f.issuer.on("/token", [&](const RecordedRequest&) {
      return ++grants == 1 ? c.first : tokenReply(R"({"access_token":"a1"})");
    });
    // A connection kept for reuse, as discovery or UserInfo leave one.
    ASSERT_TRUE(awaitTask(f.client.send(client::Request{.url = f.issuer.url() + "/warm"})));
    auto token = f.code("c1");
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message().find(c.error), std::string::npos) << token.error().message();
    EXPECT_EQ(grants.load(), 1);
    // Counts the same thing from the issuer's record, as a check on the handler's own counter. The
    // path is compared because the record also holds the "/warm" request.
    std::size_t sent = 0;
    for (const auto& r : f.sent()) sent += r.path == "/token" ? 1 : 0;
    EXPECT_EQ(sent, 1u);
    // The next grant goes out as usual.
    EXPECT_TRUE(f.code("c2"));
    EXPECT_EQ(grants.load(), 2);
  }
}

// The first code costs two requests, Basic and then the body; the second goes straight to the
// body. That makes three requests in all, where a client that forgot the style would send four.
TEST(DetectionTest, RefusedBasicFallsBackToTheBodyAndRemembersIt) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest& r) {
    if (!r.header("Authorization").empty()) return Reply{.status = 401, .body = "no basic here"};
    return tokenReply(R"({"access_token":"a"})");
  });
  // The answer says how the client authenticated, found or remembered.
  for (const std::string_view code : {"c1", "c2"}) {
    auto token = f.code(code);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->clientAuthentication, "client_secret_post") << code;
  }
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), kBasic);
  EXPECT_EQ(sent[1].header("Authorization"), "");
  // The second attempt carries the same code "c1" as the refused one, now with client_id and
  // client_secret sorted in among the grant's own fields.
  EXPECT_EQ(sent[1].body,
            "client_id=morvane&client_secret=s3cret&code=c1&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback");
  EXPECT_EQ(sent[2].header("Authorization"), "");
  EXPECT_NE(sent[2].body.find("code=c2"), std::string::npos);
}

// The other style is tried only after a refusal (4xx), which may be about the
// style; after a 5xx or an answer that does not read, the code may be spent,
// and the issuer's own error is what the user needs to see.
TEST(DetectionTest, WhenTheOtherStyleIsTried) {
  using Handler = std::function<Reply(const RecordedRequest&)>;
  // Basic gets `first`; the credentials in the body get `second`.
  const auto styles = [](Reply first, Reply second) -> Handler {
    // Captures by copy, because the handler is called long after the two parameters have gone out
    // of scope.
    return [=](const RecordedRequest& r) {
      return r.header("Authorization").empty() ? second : first;
    };
  };
  // When both styles are refused the message gives the second error first, then this mark, then
  // the first error. Neither refusal hides the other, whichever of them names the real cause.
  const std::string firstMark = "\nfirst attempt, with HTTP Basic: ";
  // One pair of answers and what the client makes of it: how many requests it sends, what it
  // reports, and what the style cache holds for the token URL afterwards.
  struct Case {
    std::string name;
    Handler handler;
    std::size_t attempts;
    std::string error;  // empty: the grant succeeds
    std::optional<AuthStyle> remembered;
  };
  // In the last two rows the body style would have succeeded, so a single attempt shows that it
  // was not tried. A 400 counts as a refusal just as a 401 does. In "RejectedAnswer" the status is
  // a success but 3600.5 is not a whole number of seconds, so the answer is rejected without a
  // second request, and no style is remembered from it.
  const Case cases[] = {
      {"Unauthorized",
       styles(Reply{.status = 401, .body = "first"},
              Reply{.status = 400, .reason = "Bad Request", .body = "<html>second</html>"}),
       2,
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: <html>second</html>" + firstMark +
           "oauth2: cannot fetch token: 401 Unauthorized\nResponse: first",
       std::nullopt},
      {"InvalidClientThenAccepted",
       styles(Reply{.status = 400, .body = R"({"error":"invalid_client"})"},
              tokenReply(R"({"access_token":"a"})")),
       2, "", AuthStyle::inParams},
      {"ServerError",
       styles(Reply{.status = 500, .body = "boom"}, tokenReply(R"({"access_token":"a"})")), 1,
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom", std::nullopt},
      {"RejectedAnswer",
       styles(tokenReply(R"({"access_token":"a","expires_in":3600.5})"),
              tokenReply(R"({"access_token":"a"})")),
       1, R"(parsing "3600.5": invalid syntax)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    f.issuer.on("/token", c.handler);
    auto token = f.code("only-once");
    // A success is turned into an empty string, so one comparison covers both outcomes, and a
    // mismatch prints the message that came instead.
    EXPECT_EQ(token ? std::string() : token.error().message(), c.error);
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), c.attempts);
    EXPECT_EQ(sent[0].header("Authorization"), kBasic);
    for (const auto& r : sent) EXPECT_NE(r.body.find("code=only-once"), std::string::npos);
    EXPECT_EQ(f.styles.lookup(f.config.tokenURL), c.remembered);
    // Nothing remembered: the next grant probes with HTTP Basic again.
    if (!c.remembered) {
      (void)f.code("next");
      // The first grant filled indexes 0 to attempts - 1, so this index is the first request of
      // the next grant. In "Unauthorized", with two attempts, that is sent[2].
      EXPECT_EQ(f.sent()[c.attempts].header("Authorization"), kBasic);
    }
  }
}

// An issuer's error body reaches the message as an excerpt, however long.
TEST(GrantTest, ErrorBodiesAreQuotedInPart) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest&) {
    // 2 << 20 is 2097152 bytes, twice the read bound. The count in the excerpt below is therefore
    // what the client read and not what the issuer sent. A 400 is a refusal, so both styles are
    // tried and the excerpt appears twice in the message.
    return Reply{.status = 400, .body = std::string(2 << 20, 'x')};
  });
  auto token = f.code("c");
  ASSERT_FALSE(token);
  // What is read of it stops at 1 MiB.
  const std::string excerpt = std::string(1024, 'x') + "... (1048576 bytes)";
  EXPECT_EQ(token.error().message(),
            "oauth2: cannot fetch token: 400 Bad Request\nResponse: " + excerpt +
                "\nfirst attempt, with HTTP Basic: oauth2: cannot fetch token: 400 Bad "
                "Request\nResponse: " +
                excerpt);
}

// A client without a secret is still probed with Basic, where the header ends at the colon. The
// attempt through the body leaves client_secret out instead of sending it empty: "code" follows
// directly after client_id.
TEST(GrantTest, EmptySecretStillSendsBasic) {
  GrantFixture f;
  f.config.clientSecret.clear();
  f.issuer.on("/token", [](const RecordedRequest&) { return Reply{.status = 401}; });
  EXPECT_FALSE(f.code("c"));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Basic bW9ydmFuZTo=");  // "morvane:"
  EXPECT_TRUE(sent[1].body.starts_with("client_id=morvane&code=c&"));
}

TEST(GrantTest, RefreshKeepsTheSubmittedTokenWhenNoneComesBack) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest& r) {
    // The match has to be on the longer token: "refresh_token=old" is the beginning of
    // "refresh_token=older", so a search for the shorter one would accept both requests. It can
    // look at the end of the body because refresh_token sorts last among the fields.
    if (r.body.ends_with("refresh_token=older"))
      return tokenReply(R"({"access_token":"a","refresh_token":"rotated"})");
    return tokenReply(R"({"access_token":"a"})");
  });
  auto kept = awaitTask(refreshToken(Exchange{f.client, {}, f.styles}, f.config, "old"));
  ASSERT_TRUE(kept);
  // The issuer sent no refresh token here, so the one passed in is returned. When the issuer does
  // send a new one, as for "older", that one wins.
  EXPECT_EQ(kept->refreshToken, "old");
  auto rotated = awaitTask(refreshToken(Exchange{f.client, {}, f.styles}, f.config, "older"));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->refreshToken, "rotated");
  EXPECT_EQ(f.sent()[0].body, "grant_type=refresh_token&refresh_token=old");
  // A code exchange answered without a refresh token has none.
  auto code = f.code("c");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->refreshToken, "");
}

// The answer is valid JSON as sent, but the cut at 1 MiB falls inside the "pad" string, so what
// was read has no closing quote or brace. An answer over the bound thus fails as a parse error,
// even though its access_token came in the part that was read.
TEST(GrantTest, BodyCutAtOneMebibyte) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest&) {
    return tokenReply(R"({"access_token":"a","pad":")" + std::string(2 << 20, 'x') + "\"}");
  });
  auto token = f.code("c");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("parse error")) << token.error().message();
}

TEST(GrantTest, ABrowserThatLeavesCancelsTheExchange) {
  GrantFixture f;
  f.issuer.on("/token",
              [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  std::stop_source browser;
  // The delay gives the request time to reach the issuer, so the stop arrives while the client
  // waits for the answer and not before it has sent anything.
  std::thread leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    browser.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto token =
      awaitTask(exchangeCode(Exchange{f.client, browser.get_token(), f.styles}, f.config, "c"));
  // Joined before the first assertion: ASSERT_FALSE returns from the test when it fails, and
  // destroying a thread that is still joinable ends the whole program.
  leaves.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "context canceled");
  // The issuer never answers, so only the stop can end the wait. Five seconds leaves ample room
  // above the 200 ms delay on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(f.sent().size(), 1u);  // a cancelled exchange is not retried
}

// The first URL cannot be parsed, so the error names the URL and the bad escape. The second
// parses, but the connection is expected to fail; only the start of that message is compared, as
// the rest depends on how the transport words the failure.
TEST(GrantTest, UnusableTokenEndpoint) {
  GrantFixture f;
  f.config.tokenURL = "http://h/%zz";
  auto token = f.code("c");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), R"(parse "http://h/%zz": invalid URL escape "%zz")");
  f.config.tokenURL = "http://127.0.0.1:1/token";
  EXPECT_TRUE(f.code("c").error().message().starts_with(R"(Post "http://127.0.0.1:1/token": )"));
}

// The form a request carried, as pairs in order.
support::NameValuePairs formOf(const RecordedRequest& r) {
  // The pairs keep repeated names and their order, which a map would lose. The push tests depend
  // on this when they send two "resource" values.
  support::NameValuePairs pairs;
  support::parseQuery(r.body, pairs);
  return pairs;
}

// Whole seconds since the epoch, the unit of the "iat" and "exp" claims, so the tests can compare
// the two without conversion.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a token endpoint that takes private_key_jwt receives, for each kind of
// key: one request per grant with the assertion, and no secret in any form.
TEST(ClientAssertionTest, WhatTheTokenEndpointReceives) {
  // A kind of key, the algorithm to sign with and the key ID to announce. An empty keyID stands
  // for a key without one, and then the assertion's header must have no "kid" at all.
  struct Case {
    std::string kind;
    jose::SigningAlgorithm alg;
    std::string keyID;
  };
  const Case cases[] = {
      {"RSA-2048", jose::SigningAlgorithm::RS256, "rsa-1"},
      {"RSA-2048", jose::SigningAlgorithm::PS256, ""},
      {"P-256", jose::SigningAlgorithm::ES256, "ec-1"},
      {"P-384", jose::SigningAlgorithm::ES384, "ec-2"},
      {"ED25519", jose::SigningAlgorithm::EdDSA, "ed-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::string(jose::nameOf(c.alg)));
    GrantFixture f;
    auto signing = jose::SigningKey::fromPEM(testing_support::newPrivateKeyPEM(c.kind), "key");
    ASSERT_TRUE(signing) << signing.error().message();
    // The audience is given explicitly and differs from the token URL, so the check of "aud" below
    // shows which of the two the assertion carries.
    auto key = std::make_shared<ClientKey>(
        ClientKey{.key = std::make_shared<const jose::SigningKey>(std::move(*signing)),
                  .alg = c.alg,
                  .keyID = c.keyID,
                  .audience = "https://issuer.example/vesk"});
    // The config still holds the client secret. The key takes precedence over it, and the checks
    // below make sure the secret does not go out beside the assertion.
    f.config.clientKey = key;
    // A refusal is shown as it came: there is no other style to try.
    int calls = 0;
    f.issuer.on("/token", [&calls](const RecordedRequest&) {
      return ++calls == 1 ? Reply{.status = 401, .body = R"({"error":"invalid_client"})"}
                          : tokenReply(R"({"access_token":"a1","refresh_token":"r2"})");
    });
    // Taken before the first grant and again after the last, so that every "iat" must fall between
    // the two readings. Both ends are inclusive, since all the requests may fall within the same
    // second.
    const std::int64_t before = nowSeconds();
    auto refused = f.code("c1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "oauth2: cannot fetch token: 401 Unauthorized\nResponse: "
              "{\"error\":\"invalid_client\"}");
    auto token = f.code("c2");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->clientAuthentication, "private_key_jwt");
    ASSERT_TRUE(awaitTask(refreshToken(Exchange{f.client, {}, f.styles}, f.config, "r1")));
    const std::int64_t after = nowSeconds();

    const auto sent = f.sent();
    // One request for the refused "c1", one for "c2" and one for the refresh. A client that tried
    // another style after the 401 would have sent a fourth.
    ASSERT_EQ(sent.size(), 3u);
    std::set<std::string> ids;
    for (const RecordedRequest& r : sent) {
      EXPECT_EQ(r.header("Authorization"), "");
      const support::NameValuePairs form = formOf(r);
      EXPECT_EQ(support::firstValue(form, "client_secret"), "");
      // Searches the raw body for the value itself, so the secret would be found under any field
      // name.
      EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
      EXPECT_EQ(support::firstValue(form, "client_id"), "morvane");
      EXPECT_EQ(support::firstValue(form, "client_assertion_type"),
                "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      const std::string assertion(support::firstValue(form, "client_assertion"));
      auto jws = jose::parseJWS(assertion);
      ASSERT_TRUE(jws) << jws.error().message();
      ASSERT_EQ(jws->signatures.size(), 1u);
      const jose::JWSSignature& signature = jws->signatures[0];
      EXPECT_EQ(signature.alg, jose::nameOf(c.alg));
      EXPECT_EQ(signature.kid, c.keyID);
      // An empty "kid" would read the same as a missing one in the comparison above, so the
      // presence of the member is checked separately.
      EXPECT_EQ(signature.header.contains("kid"), !c.keyID.empty());

      // The signature verifies with the public key alone, as the issuer
      // would verify it with the registered JWK.
      if (c.alg == jose::SigningAlgorithm::EdDSA) {
        // OpenSSL verifies Ed25519 in one call over the whole message, so no digest is named at
        // the init and there is no update step. Both calls return 1 on success and 0 or a negative
        // number on failure, which is why the result is compared with 1 and not just tested for
        // being nonzero.
        const support::MDCtxPtr ctx(EVP_MD_CTX_new());
        const std::string input = signature.signingInput(jws->payload);
        EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->key->key()), 1);
        EXPECT_EQ(EVP_DigestVerify(
                      ctx.get(), reinterpret_cast<const unsigned char*>(signature.signature.data()),
                      signature.signature.size(),
                      reinterpret_cast<const unsigned char*>(input.data()), input.size()),
                  1);
      } else {
        // The public key goes out to JSON and is read back before it verifies anything, so this
        // also checks that the exported JWK describes the key that signed.
        auto publicKey = jose::parseJWK(key->key->publicJWK().dump());
        ASSERT_TRUE(publicKey) << publicKey.error().message();
        EXPECT_TRUE(signature.verifiedBy(*publicKey, *jws));
      }

      const auto claims = nlohmann::json::parse(jws->payload);
      EXPECT_EQ(claims["iss"], "morvane");
      EXPECT_EQ(claims["sub"], "morvane");
      EXPECT_EQ(claims["aud"], "https://issuer.example/vesk");
      const std::int64_t iat = claims["iat"].get<std::int64_t>();
      EXPECT_GE(iat, before);
      EXPECT_LE(iat, after);
      // The assertion must expire after it was issued, and within a minute of it.
      const std::int64_t lifetime = claims["exp"].get<std::int64_t>() - iat;
      EXPECT_GT(lifetime, 0);
      EXPECT_LE(lifetime, 60);
      const std::string jti = claims["jti"].get<std::string>();
      // The "jti" is decoded to count the bytes behind its text: 16 bytes make 16 * 8 = 128 bits,
      // the least that passes.
      auto random = jose::decodeBase64URL(jti);
      ASSERT_TRUE(random);
      EXPECT_GE(random->size() * 8, 128u);
      ids.insert(jti);
    }
    // A fresh "jti" for every request, so the issuer's replay check passes.
    EXPECT_EQ(ids.size(), 3u);
  }
}

// One answer to a push and what is read from it. The rows are filled by position, so the order of
// the fields matters. The last two have defaults that suit the usual good answer, and they are not
// looked at when an error is expected. expiresIn is a double because a fraction such as 0.5 is
// accepted.
struct PushCase {
  std::string name;
  Reply answer;
  std::string error;  // empty: pushed
  std::string requestURI = "urn:ietf:params:oauth:request_uri:abc";
  double expiresIn = 60;
};

TEST(PushTest, TheAnswerAsRead) {
  const auto json = [](int status, std::string body) {
    return Reply{.status = status,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = std::move(body)};
  };
  const std::string prefix = "oauth2: cannot push authorization request: ";
  const std::string good =
      R"({"request_uri":"urn:ietf:params:oauth:request_uri:abc","expires_in":60})";
  // Only 200 and 201 pass; the 202 row carries the same good body and still fails. "expires_in"
  // must be a JSON number above zero, so 0 and the text "60" are both refused. The long URI is one
  // byte over the bound of 8192. The nested row is 100000 arrays deep and is stopped by the depth
  // limit of 64 levels instead of being followed down.
  const PushCase cases[] = {
      {"Created", json(201, good), ""},
      {"OK", json(200, good), ""},
      {"FractionalExpiry", json(201, R"({"request_uri":"urn:x","expires_in":0.5})"), "", "urn:x",
       0.5},
      {"Accepted", json(202, good), prefix + "202 Accepted\nResponse: " + good},
      {"InvalidRequest",
       json(400,
            R"({"error":"invalid_request","error_description":"redirect_uri is not registered"})"),
       prefix +
           "400 Bad Request\nResponse: "
           R"({"error":"invalid_request","error_description":"redirect_uri is not registered"})"},
      {"NoRequestURI", json(201, R"({"expires_in":60})"),
       prefix + "the answer holds no \"request_uri\" string"},
      {"EmptyRequestURI", json(201, R"({"request_uri":"","expires_in":60})"),
       prefix + "the answer holds no \"request_uri\" string"},
      {"NumberRequestURI", json(201, R"({"request_uri":5,"expires_in":60})"),
       prefix + "the answer holds no \"request_uri\" string"},
      {"LongRequestURI",
       json(201, R"({"request_uri":")" + std::string(8193, 'u') + R"(","expires_in":60})"),
       prefix + "\"request_uri\" is 8193 bytes long; at most 8192 are taken"},
      {"NoExpiry", json(201, R"({"request_uri":"urn:x"})"),
       prefix + "\"expires_in\" is not a positive number: absent"},
      {"ZeroExpiry", json(201, R"({"request_uri":"urn:x","expires_in":0})"),
       prefix + "\"expires_in\" is not a positive number: \"0\""},
      {"TextExpiry", json(201, R"({"request_uri":"urn:x","expires_in":"60"})"),
       prefix + "\"expires_in\" is not a positive number: \"\\\"60\\\"\""},
      {"NotJSON", json(201, "request_uri=urn:x"), prefix + "parse error"},
      {"Nested", json(201, std::string(100000, '[') + std::string(100000, ']')),
       prefix + "JSON nested deeper than 64 levels"},
      // Endless: cut at the token answer's bound, then unreadable.
      {"Endless",
       Reply{.status = 201,
             .headers = {{"Content-Type", "application/json"}},
             .fault = Reply::Fault::endless},
       prefix + "parse error"},
  };
  for (const PushCase& c : cases) {
    GrantFixture f;
    f.issuer.on("/par", [answer = c.answer](const RecordedRequest&) { return answer; });
    auto pushed = awaitTask(pushAuthorizationRequest(Exchange{f.client, {}, f.styles}, f.config,
                                                     f.issuer.url() + "/par",
                                                     {{"client_id", "morvane"}, {"state", "s"}}));
    if (c.error.empty()) {
      ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().message();
      EXPECT_EQ(pushed->requestURI, c.requestURI) << c.name;
      EXPECT_EQ(pushed->expiresIn, c.expiresIn) << c.name;
    } else {
      ASSERT_FALSE(pushed) << c.name;
      // Compares only the start, because a parse error goes on with the parser's own detail. The
      // printed message is cut at 300 characters to keep a failure readable.
      EXPECT_TRUE(pushed.error().message().starts_with(c.error))
          << c.name << ": " << pushed.error().message().substr(0, 300);
      // The message stays short even when the answer is huge, as with the 200000 characters of the
      // nested row.
      EXPECT_LT(pushed.error().message().size(), 4096u) << c.name;
    }
  }
}

// The push authenticates as a grant does, in the style the token endpoint
// is known by, and sends the client_id of the request once.
TEST(PushTest, ClientAuthenticationAsTheTokenEndpointHasIt) {
  GrantFixture f;
  const std::string parURL = f.issuer.url() + "/par";
  f.issuer.on("/par", [](const RecordedRequest& r) {
    // This issuer takes the credentials in the body only.
    if (!r.header("Authorization").empty()) return Reply{.status = 401};
    return Reply{.status = 201,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"request_uri":"urn:x","expires_in":60})"};
  });
  // The names are given out of order, and "resource" appears twice with "b" before "a". The
  // expected forms have the names sorted but "b" still ahead of "a", so the values of a repeated
  // name must keep the order they were given in.
  const support::NameValuePairs params = {
      {"client_id", "morvane"}, {"scope", "openid"}, {"resource", "b"}, {"resource", "a"}};
  ASSERT_TRUE(awaitTask(
      pushAuthorizationRequest(Exchange{f.client, {}, f.styles}, f.config, parURL, params)));
  // The style that worked is the token endpoint's from now on.
  EXPECT_EQ(f.styles.lookup(f.config.tokenURL), AuthStyle::inParams);
  ASSERT_TRUE(awaitTask(
      pushAuthorizationRequest(Exchange{f.client, {}, f.styles}, f.config, parURL, params)));
  const auto sent = f.sent();
  // The first push takes two requests, Basic and then the body. The second starts with the style
  // found by the first and takes one.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), kBasic);
  EXPECT_EQ(
      formOf(sent[0]),
      (support::NameValuePairs{
          {"client_id", "morvane"}, {"resource", "b"}, {"resource", "a"}, {"scope", "openid"}}));
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].header("Authorization"), "");
    // client_id comes both from the parameters and from the credentials in the body, yet the exact
    // list has it once.
    EXPECT_EQ(formOf(sent[i]), (support::NameValuePairs{{"client_id", "morvane"},
                                                        {"client_secret", "s3cret"},
                                                        {"resource", "b"},
                                                        {"resource", "a"},
                                                        {"scope", "openid"}}));
  }
}

TEST(PushTest, AStalledEndpointMeetsTheBoundAndABrowserThatLeavesEndsIt) {
  GrantFixture f;
  f.issuer.on("/par",
              [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  const std::string parURL = f.issuer.url() + "/par";
  {
    // First the time limit of the Exchange itself, its fourth field, with no stop requested. The
    // limit shows up in the message, so changing the 300 here means changing the text as well.
    const auto start = std::chrono::steady_clock::now();
    auto pushed = awaitTask(pushAuthorizationRequest(
        Exchange{f.client, {}, f.styles, std::chrono::milliseconds(300)}, f.config, parURL, {}));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(),
              "Post \"" + parURL + "\": pushed authorization request timed out after 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Then the same stalled endpoint without an explicit limit, where the stop request ends the wait
  // after about 200 ms. The error is the bare "context canceled", with no method or URL in front,
  // unlike the timeout above.
  std::stop_source browser;
  std::thread leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    browser.request_stop();
  });
  auto pushed = awaitTask(pushAuthorizationRequest(
      Exchange{f.client, browser.get_token(), f.styles}, f.config, parURL, {}));
  leaves.join();
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "context canceled");
  // Neither was sent twice.
  EXPECT_EQ(f.sent().size(), 2u);
}

// The claims of the DPoP proof a request carried, checked as a server checks it.
nlohmann::json checkedProof(const RecordedRequest& r, const jose::SigningKey& key) {
  // Reports a bad proof with ADD_FAILURE because the fatal assertions can only be used in
  // functions that return void. The method and target in the message tell which request it was.
  auto claims = testing_support::dpopProofClaims(r.header("DPoP"), key);
  if (!claims) {
    ADD_FAILURE() << r.method << " " << r.target << ": " << claims.error().message();
    return nlohmann::json::object();
  }
  return std::move(*claims);
}

TEST(DPoPTest, ProofsAndNonces) {
  // A script of answers and the trace it should leave. The length of nonces is also the number of
  // requests expected, so a row with one entry says that there was no retry.
  struct Case {
    std::string name;
    std::vector<Reply> answers;       // in turn; the last one repeats
    std::vector<std::string> nonces;  // what each request's proof carried ("" none)
    std::string error;                // empty: a token
    std::string kept;                 // the nonce kept afterwards
  };
  const auto token = tokenReply(R"({"access_token":"a1","token_type":"DPoP"})");
  const auto nonceError = [](std::string nonce) {
    return Reply{
        .status = 400,
        .headers = {{"Content-Type", "application/json"}, {"DPoP-Nonce", std::move(nonce)}},
        .body = R"({"error":"use_dpop_nonce","error_description":"nonce, please"})"};
  };
  // There is no "first attempt" part in this message, because the test fixes the authentication
  // style and the nonce round is not reported as a separate attempt.
  const std::string asked =
      "oauth2: cannot fetch token: 400 Bad Request\nResponse: "
      R"({"error":"use_dpop_nonce","error_description":"nonce, please"})";
  Reply withNewNonce = token;
  withNewNonce.headers.emplace_back("DPoP-Nonce", "n-2");
  // A second request goes out only for a "use_dpop_nonce" error with a nonce the store accepts,
  // and only once: after "n-1" is answered with "n-2", the error is shown, but "n-2" is kept for
  // the next grant. Keeping and retrying are separate matters: "n-3" comes with another error and
  // is kept without a retry, and a nonce on a success is kept as well.
  const Case cases[] = {
      {"NoNonce", {token}, {""}, "", ""},
      {"OneRetry", {nonceError("n-1"), token}, {"", "n-1"}, "", "n-1"},
      {"SecondNonceErrorShown", {nonceError("n-1"), nonceError("n-2")}, {"", "n-1"}, asked, "n-2"},
      // A nonce the client will not keep gets no second request.
      {"LongNonce", {nonceError(std::string(1025, 'n'))}, {""}, asked, ""},
      // As long as a response head may be: refused by the store all the same.
      {"SixtyKiBNonce", {nonceError(std::string(60 << 10, 'n'))}, {""}, asked, ""},
      {"NonceWithSpace", {nonceError("a b")}, {""}, asked, ""},
      {"NonceWithQuote", {nonceError("a\"b")}, {""}, asked, ""},
      // A nonce error without a nonce, or a nonce with another error: no retry.
      {"ErrorWithoutNonce",
       {Reply{.status = 400, .body = R"({"error":"use_dpop_nonce"})"}},
       {""},
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"use_dpop_nonce\"}",
       ""},
      {"OtherErrorWithNonce",
       {Reply{.status = 400,
              .headers = {{"DPoP-Nonce", "n-3"}},
              .body = R"({"error":"invalid_grant"})"}},
       {""},
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}",
       "n-3"},
      // A success may bring the next nonce.
      {"NonceOnSuccess", {withNewNonce}, {""}, "", "n-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    DPoPNonces nonces;
    auto key = jose::SigningKey::generateP256();
    ASSERT_TRUE(key);
    f.config.dpopKey = std::make_shared<const jose::SigningKey>(std::move(*key));
    // With the style fixed, a 400 cannot set off an attempt with the credentials in the body, so a
    // second request can only come from the nonce.
    f.config.authStyle = AuthStyle::inHeader;
    std::atomic<std::size_t> calls{0};
    f.issuer.on("/token", [&c, &calls](const RecordedRequest&) {
      const std::size_t n = calls++;
      // Past the end the last answer repeats. A client that retried too often would get an answer
      // and show up in the count of requests, and the index stays within the vector.
      return c.answers[std::min(n, c.answers.size() - 1)];
    });
    const auto before = nowSeconds();
    auto got = awaitTask(
        exchangeCode(Exchange{.client = f.client, .stop = {}, .styles = f.styles, .nonces = nonces},
                     f.config, "c1"));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), c.nonces.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const nlohmann::json claims = checkedProof(sent[i], *f.config.dpopKey);
      EXPECT_EQ(claims["htm"], "POST");
      EXPECT_EQ(claims["htu"], f.config.tokenURL);
      EXPECT_GE(claims["iat"].get<std::int64_t>(), before);
      // "ath" ties a proof to an access token, and at the token endpoint there is none yet.
      EXPECT_FALSE(claims.contains("ath"));
      // A missing nonce reads as an empty string here, which is how the table writes a proof
      // without one.
      EXPECT_EQ(claims.value("nonce", ""), c.nonces[i]) << i;
      ids.insert(claims["jti"].get<std::string>());
      // The grant itself, whole in each request.
      EXPECT_EQ(support::firstValue(formOf(sent[i]), "code"), "c1");
      EXPECT_EQ(sent[i].header("Authorization"), kBasic);
    }
    EXPECT_EQ(ids.size(), sent.size()) << "a fresh proof for every request";
    EXPECT_EQ(nonces.lookup(f.config.tokenURL), c.kept);
  }
}

// A push asked for a nonce is sent once more with it, and the proof binds
// the code to the key (RFC 9449 section 10).
TEST(DPoPTest, APushAskedForANonce) {
  GrantFixture f;
  DPoPNonces nonces;
  auto key = jose::SigningKey::generateP256();
  ASSERT_TRUE(key);
  f.config.dpopKey = std::make_shared<const jose::SigningKey>(std::move(*key));
  std::atomic<int> calls{0};
  f.issuer.on("/par", [&calls](const RecordedRequest&) {
    // The style is not fixed in this test, so the 400 could be taken for a refusal of Basic. The
    // nonce error has to be recognised before the choice of another style, or the second request
    // would come without the Basic header.
    if (calls++ == 0) {
      return Reply{.status = 400,
                   .headers = {{"Content-Type", "application/json"}, {"DPoP-Nonce", "p-1"}},
                   .body = R"({"error":"use_dpop_nonce"})"};
    }
    return Reply{.status = 201,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"request_uri":"urn:x","expires_in":60})"};
  });
  const std::string parURL = f.issuer.url() + "/par";
  auto pushed = awaitTask(pushAuthorizationRequest(
      Exchange{.client = f.client, .stop = {}, .styles = f.styles, .nonces = nonces}, f.config,
      parURL, {{"client_id", "morvane"}, {"state", "s"}}));
  ASSERT_TRUE(pushed) << pushed.error().message();
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json claims = checkedProof(sent[i], *f.config.dpopKey);
    // The proof names the endpoint it is sent to, here the push endpoint and not the token URL
    // from the config.
    EXPECT_EQ(claims["htu"], parURL);
    EXPECT_EQ(claims.value("nonce", ""), i == 0 ? "" : "p-1");
    // The same style both times: the nonce round is not a style's refusal.
    EXPECT_EQ(sent[i].header("Authorization"), kBasic);
    EXPECT_EQ(support::firstValue(formOf(sent[i]), "state"), "s");
  }
}

// A token endpoint that redirects gets a proof of its own at each hop: the
// hop's URL without its query, and a fresh "jti".
TEST(DPoPTest, AProofForEveryHop) {
  GrantFixture f;
  auto key = jose::SigningKey::generateP256();
  ASSERT_TRUE(key);
  f.config.dpopKey = std::make_shared<const jose::SigningKey>(std::move(*key));
  f.issuer.on("/token", [](const RecordedRequest&) {
    // A 307 keeps the method and the body, so the grant is posted again to the new place. The
    // location is relative and is resolved against the token URL.
    return Reply{.status = 307, .headers = {{"Location", "/token/moved?tenant=a"}}};
  });
  f.issuer.on("/token/moved",
              [](const RecordedRequest&) { return tokenReply(R"({"access_token":"a1"})"); });
  // This Exchange is given no nonce store, so proofs are sent without one as well.
  ASSERT_TRUE(f.code("c1"));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  const nlohmann::json first = checkedProof(sent[0], *f.config.dpopKey);
  const nlohmann::json second = checkedProof(sent[1], *f.config.dpopKey);
  EXPECT_EQ(first["htu"], f.issuer.url() + "/token");
  EXPECT_EQ(second["htu"], f.issuer.url() + "/token/moved");
  EXPECT_EQ(second["htm"], "POST");
  EXPECT_NE(first["jti"], second["jti"]);
}

TEST(DPoPTest, NoncesAreKeptPerOriginWithinABound) {
  DPoPNonces nonces;
  // An origin is scheme, host and port. The lookups below find the nonce despite another path, a
  // query and capitals in the host, but not under another port or under http.
  ASSERT_TRUE(nonces.remember("https://as.example/token", "n1"));
  EXPECT_EQ(nonces.lookup("https://AS.example/par?x=1"), "n1");
  EXPECT_EQ(nonces.lookup("https://as.example:8443/token"), "");
  EXPECT_EQ(nonces.lookup("http://as.example/token"), "");
  // Another path of the same origin replaces the nonce; there is one for each origin, not one for
  // each URL.
  ASSERT_TRUE(nonces.remember("https://as.example/other", "n2"));
  EXPECT_EQ(nonces.lookup("https://as.example/token"), "n2");
  // The bound: the origin longest unchanged goes first.
  for (std::size_t i = 0; i < DPoPNonces::kMaxOrigins; ++i)
    ASSERT_TRUE(nonces.remember("https://h" + std::to_string(i) + ".example/", "x"));
  // One origin was already stored when kMaxOrigins new ones came in, which is one too many. Just
  // the oldest entry goes: "h0", the oldest of the new ones, still has its nonce.
  EXPECT_EQ(nonces.lookup("https://as.example/token"), "");
  EXPECT_EQ(nonces.lookup("https://h0.example/"), "x");
  EXPECT_EQ(nonces.lookup("https://h63.example/"), "x");
  // Exactly at the bound, 1024 characters, the nonce is taken; with one more it is refused.
  const std::string atBound(DPoPNonces::kMaxNonce, 'n');
  EXPECT_TRUE(nonces.remember("https://h0.example/", atBound));
  EXPECT_EQ(nonces.lookup("https://h0.example/"), atBound);
  // What is refused leaves the nonce kept before.
  EXPECT_EQ(nonces.remember("https://h0.example/", atBound + "n").error().message(),
            "the DPoP-Nonce is 1025 bytes long; at most 1024 are taken");
  // The line break is written out in the message as escapes, so a nonce from a server cannot split
  // the line it is reported on.
  EXPECT_EQ(nonces.remember("https://h0.example/", "a\r\nb").error().message(),
            "the DPoP-Nonce holds a character a nonce may not have: \"a\\r\\nb\"");
  EXPECT_EQ(nonces.lookup("https://h0.example/"), atBound);
}

// What the issuer says of a token, read; what it received: the token in the
// body with its hint, the client authenticated, nothing in the URL.
TEST(IntrospectionTest, TheAnswerAsRead) {
  const auto json = [](int status, std::string body) {
    return Reply{.status = status,
                 .headers = {{"Content-Type", "application/json"}},
                 .body = std::move(body)};
  };
  const std::string prefix = "oauth2: cannot introspect token: ";
  // An answer to an introspection and what is read from it. The defaults, not active and no
  // expiry, let the error rows stop after the message.
  struct Case {
    std::string name;
    Reply answer;
    std::string error;  // empty: read
    bool active = false;
    std::optional<std::int64_t> expiresAt;
  };
  const std::string activeAnswer =
      R"({"active":true,"scope":"openid api:read","client_id":"morvane","sub":"demo","exp":1900000000,"aud":["https://api.example.org/"]})";
  // "active" must be a JSON boolean; the text "true" is refused. An expiry is reported only for an
  // active token, so the "exp" of 5 beside a false "active" is dropped. The first row has white
  // space around the object, for the check of the returned JSON below.
  const Case cases[] = {
      {"Active", json(200, " " + activeAnswer + "\n"), "", true, 1900000000},
      {"NotActive", json(200, R"({"active":false})"), "", false},
      {"NotActiveIgnoresExp", json(200, R"({"active":false,"exp":5})"), "", false},
      {"ActiveWithoutExp", json(200, R"({"active":true})"), "", true},
      {"NotJSON", json(200, "active=true"), prefix + "parse error"},
      {"Array", json(200, R"([{"active":true}])"),
       prefix + "the answer is a JSON array, not an object: [{\"active\":true}]"},
      {"NoActive", json(200, R"({"sub":"demo"})"),
       prefix + "the answer has no boolean \"active\": {\"sub\":\"demo\"}"},
      {"ActiveAsText", json(200, R"({"active":"true"})"),
       prefix + "the answer has no boolean \"active\": {\"active\":\"true\"}"},
      {"InvalidClient", json(401, R"({"error":"invalid_client"})"),
       prefix + "401 Unauthorized\nResponse: {\"error\":\"invalid_client\"}"},
      {"Endless",
       Reply{.headers = {{"Content-Type", "application/json"}}, .fault = Reply::Fault::endless},
       prefix + "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    // Fixed so that each row makes exactly one request. With probing, the 401 row would send a
    // second one with the credentials in the body.
    f.config.authStyle = AuthStyle::inHeader;
    f.issuer.on("/introspect", [answer = c.answer](const RecordedRequest&) { return answer; });
    auto got = awaitTask(introspectToken(Exchange{f.client, {}, f.styles}, f.config,
                                         f.issuer.url() + "/introspect", "at-1", "access_token"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->active, c.active);
      EXPECT_EQ(got->expiresAt, c.expiresAt);
      // The caller gets the issuer's own text with only the outer white space removed, so members
      // that are not read into fields, such as "scope" and "aud", are still there.
      EXPECT_EQ(got->json, std::string(support::trimJSONSpace(c.answer.body)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_LT(got.error().message().size(), 4096u);
    }
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/introspect");
    EXPECT_EQ(sent[0].header("Authorization"), kBasic);
    // The client is known from the header, so the form has the token and its hint and nothing
    // else.
    EXPECT_EQ(formOf(sent[0]),
              (support::NameValuePairs{{"token", "at-1"}, {"token_type_hint", "access_token"}}));
  }
}

TEST(IntrospectionTest, AStalledEndpointMeetsTheBound) {
  GrantFixture f;
  f.issuer.on("/introspect",
              [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  const std::string url = f.issuer.url() + "/introspect";
  const auto start = std::chrono::steady_clock::now();
  // The message names the operation as well as the limit, so this timeout can be told from that of
  // a push.
  auto got = awaitTask(introspectToken(
      Exchange{f.client, {}, f.styles, std::chrono::milliseconds(300)}, f.config, url, "t", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Post \"" + url + "\": token introspection timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RevocationTest, TheAnswerAsRead) {
  const std::string prefix = "oauth2: cannot revoke token: ";
  // An answer to a revocation and the whole error expected for it. There is nothing to read from a
  // success, so the table has no further fields.
  struct Case {
    std::string name;
    Reply answer;
    std::string error;  // empty: revoked
  };
  // Only a 200 means revoked. Even a 204, a success elsewhere in HTTP, is reported as an error,
  // and as it has no body the message ends right after "Response: ".
  const Case cases[] = {
      {"OK", Reply{}, ""},
      // The body of a 200 means nothing (RFC 7009 section 2.2).
      {"OKWithAnyBody", Reply{.body = "<html>done</html>"}, ""},
      {"UnsupportedTokenType",
       Reply{.status = 400, .body = R"({"error":"unsupported_token_type"})"},
       prefix + "400 Bad Request\nResponse: {\"error\":\"unsupported_token_type\"}"},
      {"Unavailable", Reply{.status = 503, .body = "later"},
       prefix + "503 Service Unavailable\nResponse: later"},
      {"NoContentIsNotOK", Reply{.status = 204}, prefix + "204 No Content\nResponse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    // The style that goes through the body, where the introspection test uses the header. Here too
    // it is fixed, so that a 400 leads to no second request.
    f.config.authStyle = AuthStyle::inParams;
    f.issuer.on("/revoke", [answer = c.answer](const RecordedRequest&) { return answer; });
    auto got = awaitTask(revokeToken(Exchange{f.client, {}, f.styles}, f.config,
                                     f.issuer.url() + "/revoke", "rt-1", "refresh_token"));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/revoke");
    // The client's credentials stand in the same form as the token, all ordered by name.
    EXPECT_EQ(formOf(sent[0]), (support::NameValuePairs{{"client_id", "morvane"},
                                                        {"client_secret", "s3cret"},
                                                        {"token", "rt-1"},
                                                        {"token_type_hint", "refresh_token"}}));
  }
}

}  // namespace
}  // namespace morvane::oauth2
