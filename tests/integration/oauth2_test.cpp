// Token grants against a real token endpoint on loopback.
#include "oauth2/oauth2.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "client/curl_transport.hpp"
#include "testing/await.hpp"
#include "testing/fake_issuer.hpp"

using morvane::testing_support::awaitTask;

namespace morvane::oauth2 {
namespace {

using testing_support::FakeIssuer;
using testing_support::RecordedRequest;
using testing_support::Reply;

const std::string kBasic = "Basic bW9ydmFuZTpzM2NyZXQ=";  // morvane:s3cret

Reply tokenReply(std::string body) {
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

struct GrantFixture {
  FakeIssuer issuer;
  client::IssuerClient client{std::make_shared<client::CurlTransport>(client::CurlSettings{})};
  AuthStyleCache styles;
  OAuthConfig config;
  GrantFixture() {
    config = OAuthConfig{.clientID = "morvane",
                         .clientSecret = "s3cret",
                         .tokenURL = issuer.url() + "/token",
                         .redirectURL = "http://127.0.0.1:5555/callback"};
  }
  support::Result<TokenResponse> code(std::string_view c) {
    return awaitTask(exchangeCode(Exchange{client, {}, styles}, config, c));
  }
  std::vector<RecordedRequest> sent() const { return issuer.requests(); }
};

TEST(DetectionTest, BasicAcceptedIsRememberedOnOneConnection) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest& r) {
    return r.header("Authorization") == kBasic ? tokenReply(R"({"access_token":"a1"})")
                                               : Reply{.status = 401};
  });
  ASSERT_TRUE(f.code("c1"));
  ASSERT_TRUE(f.code("c2"));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), kBasic);
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body.find("client_secret"), std::string::npos);
  }
  EXPECT_EQ(sent[1].body,
            "code=c2&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%"
            "2Fcallback");
  EXPECT_EQ(f.issuer.connectionsAccepted(), 1u);
}

// An issuer that reads a grant and then closes the connection without an
// answer has the code: it is not sent again, on this connection or another.
// A connection kept from an earlier exchange is where that happens (the
// server may close it at any moment), and where curl would send the request
// again on a fresh connection.
TEST(GrantDeliveryTest, AGrantIsSentOnceWhateverBecomesOfItsConnection) {
  struct Case {
    std::string name;
    Reply first;        // the answer to the first grant request
    std::string error;  // after "Post \"<token endpoint>\": "
  };
  const Case cases[] = {
      {"ClosedAfterReading", Reply{.fault = Reply::Fault::hangUp},
       "the connection ended after the request was sent, with no answer; it is not sent again"},
      {"ResetMidAnswer", Reply{.body = std::string(4000, ' '), .fault = Reply::Fault::resetMidBody},
       "oauth2: cannot fetch token: Recv failure: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantFixture f;
    f.issuer.on("/warm", [](const RecordedRequest&) { return Reply{.body = "ok"}; });
    std::atomic<int> grants = 0;
    f.issuer.on("/token", [&](const RecordedRequest&) {
      return ++grants == 1 ? c.first : tokenReply(R"({"access_token":"a1"})");
    });
    // A connection kept for reuse, as discovery or UserInfo leave one.
    ASSERT_TRUE(awaitTask(f.client.send(client::Request{.url = f.issuer.url() + "/warm"})));
    auto token = f.code("c1");
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message().find(c.error), std::string::npos) << token.error().message();
    EXPECT_EQ(grants.load(), 1);
    std::size_t sent = 0;
    for (const auto& r : f.sent()) sent += r.path == "/token" ? 1 : 0;
    EXPECT_EQ(sent, 1u);
    // The next grant goes out as usual.
    EXPECT_TRUE(f.code("c2"));
    EXPECT_EQ(grants.load(), 2);
  }
}

TEST(DetectionTest, RefusedBasicFallsBackToTheBodyAndRemembersIt) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest& r) {
    if (!r.header("Authorization").empty()) return Reply{.status = 401, .body = "no basic here"};
    return tokenReply(R"({"access_token":"a"})");
  });
  ASSERT_TRUE(f.code("c1"));
  ASSERT_TRUE(f.code("c2"));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), kBasic);
  EXPECT_EQ(sent[1].header("Authorization"), "");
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
    return [=](const RecordedRequest& r) {
      return r.header("Authorization").empty() ? second : first;
    };
  };
  const std::string firstMark = "\nfirst attempt, with HTTP Basic: ";
  struct Case {
    std::string name;
    Handler handler;
    std::size_t attempts;
    std::string error;  // empty: the grant succeeds
    std::optional<AuthStyle> remembered;
  };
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
    EXPECT_EQ(token ? std::string() : token.error().message(), c.error);
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), c.attempts);
    EXPECT_EQ(sent[0].header("Authorization"), kBasic);
    for (const auto& r : sent) EXPECT_NE(r.body.find("code=only-once"), std::string::npos);
    EXPECT_EQ(f.styles.lookup(f.config.tokenURL), c.remembered);
    // Nothing remembered: the next grant probes with HTTP Basic again.
    if (!c.remembered) {
      (void)f.code("next");
      EXPECT_EQ(f.sent()[c.attempts].header("Authorization"), kBasic);
    }
  }
}

// An issuer's error body reaches the message as an excerpt, however long.
TEST(GrantTest, ErrorBodiesAreQuotedInPart) {
  GrantFixture f;
  f.issuer.on("/token", [](const RecordedRequest&) {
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
    if (r.body.ends_with("refresh_token=older"))
      return tokenReply(R"({"access_token":"a","refresh_token":"rotated"})");
    return tokenReply(R"({"access_token":"a"})");
  });
  auto kept = awaitTask(refreshToken(Exchange{f.client, {}, f.styles}, f.config, "old"));
  ASSERT_TRUE(kept);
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
  std::thread leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    browser.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto token =
      awaitTask(exchangeCode(Exchange{f.client, browser.get_token(), f.styles}, f.config, "c"));
  leaves.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(f.sent().size(), 1u);  // a cancelled exchange is not retried
}

TEST(GrantTest, UnusableTokenEndpoint) {
  GrantFixture f;
  f.config.tokenURL = "http://h/%zz";
  auto token = f.code("c");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), R"(parse "http://h/%zz": invalid URL escape "%zz")");
  f.config.tokenURL = "http://127.0.0.1:1/token";
  EXPECT_TRUE(f.code("c").error().message().starts_with(R"(Post "http://127.0.0.1:1/token": )"));
}

}  // namespace
}  // namespace morvane::oauth2
