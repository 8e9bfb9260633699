// The callback route served for real while the issuer misbehaves at its token
// endpoint or its key set: every fault ends in the reply the browser sees (or,
// where only the browser can end it, when the browser leaves), within a bound,
// and other browsers are served meanwhile.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "client/curl_transport.hpp"
#include "testing/app_fixture.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/raw_connection.hpp"
#include "testing/running_server.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeIssuer;
using testing_support::RawConnection;
using testing_support::RecordedRequest;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;

// The key set's fetch bound, 30 s in the program, shortened here.
constexpr auto kKeyFetchBound = 1s;

// The application record as start-up builds it, over a fake issuer that
// answers well until a test tells one endpoint otherwise, behind a running
// server with the program's routes.
struct CallbackRig {
  // One key for every rig: making an RSA key is slow under the sanitizers.
  static const testing_support::TestSigner& signer() {
    static const testing_support::TestSigner key("RS256", "k1");
    return key;
  }
  FakeIssuer issuer;
  const std::string issuerURL = issuer.url() + "/vesk";
  std::optional<testing_support::BuiltApp> built;
  // Last, so gone first: the server's loop ends, and with it every exchange
  // and key fetch still on it, before the record and the issuer go.
  std::optional<testing_support::RunningServer> server;

  // `issuerBound`: the bound of each token exchange and UserInfo request, 30 s
  // in the program.
  // `callbackBound`: the bound of all the exchanges of one callback, 60 s in
  // the program.
  explicit CallbackRig(std::chrono::milliseconds issuerBound = 30s,
                       std::chrono::milliseconds callbackBound = 60s) {
    const std::string idToken = idTokenOf(issuerURL);
    testing_support::Discovery discovery = testing_support::Discovery::under(issuerURL);
    discovery.userInfoEndpoint = issuerURL + "/userinfo";
    discovery.introspectionEndpoint = issuerURL + "/introspect";
    discovery.revocationEndpoint = issuerURL + "/revoke";
    issuer.on("/vesk/.well-known/openid-configuration",
              [document = discovery.json()](const RecordedRequest&) {
                return Reply{.headers = {{"Content-Type", "application/json"}}, .body = document};
              });
    issuer.on("/vesk/userinfo", [](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"sub":"demo"})"};
    });
    issuer.on("/vesk/token", [idToken](const RecordedRequest&) { return tokenReply(idToken); });
    issuer.on("/vesk/keys", [this](const RecordedRequest&) { return keysReply(); });

    built.emplace(std::make_shared<client::CurlTransport>(client::CurlSettings{}),
                  testing_support::AppFlags{.issuerURL = issuerURL,
                                            .issuerBound = issuerBound,
                                            .keyFetchBound = kKeyFetchBound,
                                            .callbackBound = callbackBound});
    server.emplace(std::move(built->routes));
  }

  // An ID token of `issuer` for the login whose verifier kCallback presents,
  // valid for an hour.
  static std::string idTokenOf(const std::string& issuer) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
    return signer().sign(R"({"iss":")" + issuer +
                         R"(","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" +
                         std::to_string(exp) + R"(,"nonce":")" + nonceFor("V1") + "\"}");
  }
  static Reply tokenReply(const std::string& idToken) {
    return Reply{
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"access_token":"at","refresh_token":"r1","id_token":")" + idToken + "\"}"};
  }
  Reply keysReply() const {
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = nlohmann::json{{"keys", {signer().publicJWK()}}}.dump()};
  }

  unsigned short port() const { return server->port(); }

  // Whether the issuer has seen a request for `path`, waiting up to 5 s.
  bool asked(const std::string& path) const {
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : issuer.requests()) {
        if (r.path == path) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

const std::string kCallback =
    "GET /callback?code=c1&state=S1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: morvane_state=S1; "
    "morvane_pkce=V1\r\n\r\n";

// The token page's forms about a token, as a browser posts them.
std::string tokenFormPost(std::string_view action) {
  const std::string body =
      "token=at-1&token_type_hint=access_token&token_action=" + std::string(action);
  return "POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Another browser asks for the login page and gets it at once.
void expectLoginPageServed(unsigned short port) {
  RawConnection other(port);
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string page = other.readResponses(1, 2s);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 80);
  EXPECT_NE(page.find(R"(<form action="/login" method="post">)"), std::string::npos);
}

std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(CallbackFaultsTest, IssuerFaultsEndInTheBrowsersReply) {
  struct Case {
    std::string name;
    std::string path;  // the endpoint that misbehaves
    Reply reply;
    std::string error;                     // the 500 reply's body, after "failed to ..."
    std::chrono::milliseconds atLeast{0};  // when the fetch bound is what ends it
  };
  const std::string keysFailed =
      "failed to verify ID token: failed to verify signature: fetching keys ";
  const std::string tokenFailed = "failed to get token: ";
  // Filled per case: the issuer's URL differs from rig to rig.
  auto cases = [&](const std::string& issuerURL) -> std::vector<Case> {
    return {
        {"Token500", "/vesk/token", Reply{.status = 500, .body = "boom"},
         tokenFailed + "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom\n"},
        {"TokenResetMidBody", "/vesk/token",
         Reply{.body = std::string(4000, ' '), .fault = Reply::Fault::resetMidBody},
         tokenFailed + "oauth2: cannot fetch token: Recv failure: Connection reset by peer\n"},
        // Endless: the first MiB is read, the rest left unread, and what was read is no token.
        {"TokenEndless", "/vesk/token", Reply{.fault = Reply::Fault::endless},
         tokenFailed +
             "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
             "last read: 'x'\n"},
        {"TokenRedirectLoop", "/vesk/token",
         Reply{.status = 307, .headers = {{"Location", issuerURL + "/token"}}},
         tokenFailed + "Post \"" + issuerURL + "/token\": stopped after 10 redirects\n"},
        {"Keys500", "/vesk/keys", Reply{.status = 500, .body = "boom"},
         keysFailed + "oidc: get keys failed: 500 Internal Server Error boom\n"},
        {"KeysResetMidBody", "/vesk/keys",
         Reply{.body = std::string(4000, ' '), .fault = Reply::Fault::resetMidBody},
         keysFailed + "unable to read response body: Recv failure: Connection reset by peer\n"},
        {"KeysNeverAnswered", "/vesk/keys", Reply{.fault = Reply::Fault::neverAnswer},
         keysFailed + "oidc: get keys failed Get \"" + issuerURL +
             "/keys\": fetch timed out after 1s\n",
         kKeyFetchBound},
        {"KeysDripped", "/vesk/keys",
         Reply{.body = R"({"keys":[]})", .fault = Reply::Fault::drip, .interval = 1s},
         keysFailed + "unable to read response body: fetch timed out after 1s\n", kKeyFetchBound},
        // An endless key set ends at its size bound when it comes fast, at the
        // fetch bound when it trickles.
        {"KeysEndless", "/vesk/keys", Reply{.fault = Reply::Fault::endless},
         keysFailed + "unable to read response body: response body larger than 1048576 bytes\n"},
        {"KeysEndlessTrickle", "/vesk/keys",
         Reply{.fault = Reply::Fault::endless, .interval = 100ms},
         keysFailed + "unable to read response body: fetch timed out after 1s\n", kKeyFetchBound},
        {"KeysRedirectLoop", "/vesk/keys",
         Reply{.status = 302, .headers = {{"Location", issuerURL + "/keys"}}},
         keysFailed + "oidc: get keys failed Get \"" + issuerURL +
             "/keys\": stopped after 10 redirects\n"},
    };
  };
  const std::size_t count = cases("").size();
  for (std::size_t i = 0; i < count; ++i) {
    CallbackRig rig;
    const Case c = cases(rig.issuerURL)[i];
    SCOPED_TRACE(c.name);
    rig.issuer.on(c.path, [reply = c.reply](const RecordedRequest&) { return reply; });

    const auto start = Clock::now();
    RawConnection browser(rig.port());
    ASSERT_TRUE(browser.send(kCallback));
    ASSERT_TRUE(rig.asked(c.path));
    expectLoginPageServed(rig.port());

    const std::string reply = browser.readResponses(1, 5s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_EQ(bodyOf(reply), c.error);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atLeast + 4s);
    // The server goes on with keep-alive after an error page.
    ASSERT_TRUE(browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(browser.readResponses(2, 2s).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  }
}

// A token endpoint that never answers, or drips its answer a byte a second:
// the browser's leaving ends the exchange at once, long before its bound.
TEST(CallbackFaultsTest, ABrowserLeavingReleasesAStuckTokenExchange) {
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds noticed;  // until the issuer sees the connection closed
    std::string path = "/vesk/token";   // the endpoint that is stuck
    std::string request = kCallback;
  };
  const Case cases[] = {
      {"NeverAnswered", Reply{.fault = Reply::Fault::neverAnswer}, 1s},
      // The issuer notices at its next write but one.
      {"Dripped",
       Reply{.headers = {{"Content-Type", "application/json"}},
             .body = R"({"access_token":"at"})",
             .fault = Reply::Fault::drip,
             .interval = 1s},
       3s},
      // After the grant and the verification, the UserInfo request.
      {"UserInfoNeverAnswered", Reply{.fault = Reply::Fault::neverAnswer}, 1s, "/vesk/userinfo"},
      // A token page's form about a token.
      {"IntrospectionNeverAnswered", Reply{.fault = Reply::Fault::neverAnswer}, 1s,
       "/vesk/introspect", tokenFormPost("introspect")},
      {"RevocationDripped",
       Reply{.body = "revoked", .fault = Reply::Fault::drip, .interval = 1s},
       3s,
       "/vesk/revoke",
       tokenFormPost("revoke")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackRig rig;
    rig.issuer.on(c.path, [reply = c.reply](const RecordedRequest&) { return reply; });
    RawConnection browser(rig.port());
    ASSERT_TRUE(browser.send(c.request));
    ASSERT_TRUE(rig.asked(c.path));
    expectLoginPageServed(rig.port());
    // Still waiting a while later.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(browser.readResponses(1, 10ms), "");
    EXPECT_EQ(rig.issuer.connectionsOpen(), 1u);

    const auto left = Clock::now();
    browser.close();
    // The transfer leaves the loop and its connection closes.
    for (int i = 0; i < 800 && rig.issuer.connectionsOpen() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rig.issuer.connectionsOpen(), 0u) << "the exchange was not abandoned";
    EXPECT_LT(Clock::now() - left, c.noticed);
    expectLoginPageServed(rig.port());
  }
}

// A token endpoint that never answers meets the exchange's bound: the browser
// gets the time-out, and the other authentication style is not tried.
TEST(CallbackFaultsTest, AStalledTokenEndpointMeetsTheBound) {
  CallbackRig rig(1500ms);
  rig.issuer.on("/vesk/token",
                [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  RawConnection browser(rig.port());
  const auto start = Clock::now();
  ASSERT_TRUE(browser.send(kCallback));
  const std::string reply = browser.readResponses(1, 10s);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nfailed to get token: Post \"" + rig.issuerURL +
                              "/token\": token exchange timed out after 1.5s\n"))
      << reply;
  std::size_t tokenRequests = 0;
  for (const auto& r : rig.issuer.requests()) tokenRequests += r.path == "/vesk/token" ? 1 : 0;
  EXPECT_EQ(tokenRequests, 1u);
  expectLoginPageServed(rig.port());
}

// The token page's forms about a token meet the same bound as the token
// exchange: the browser gets the time-out, and others are served meanwhile.
TEST(CallbackFaultsTest, AStalledIntrospectionOrRevocationMeetsTheBound) {
  for (const std::string_view action : {"introspect", "revoke"}) {
    SCOPED_TRACE(action);
    CallbackRig rig(1500ms);
    const std::string path = action == "introspect" ? "/vesk/introspect" : "/vesk/revoke";
    rig.issuer.on(path,
                  [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
    RawConnection browser(rig.port());
    const auto start = Clock::now();
    ASSERT_TRUE(browser.send(tokenFormPost(action)));
    ASSERT_TRUE(rig.asked(path));
    expectLoginPageServed(rig.port());
    const std::string reply = browser.readResponses(1, 10s);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5s);
    const std::string what = action == "introspect" ? "introspection" : "revocation";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nfailed to " + std::string(action) + " token: Post \"" +
                                rig.issuerURL + path.substr(5) + "\": token " + what +
                                " timed out after 1.5s\n"))
        << reply;
    // Not tried again in the other style: the first never answered.
    std::size_t asked = 0;
    for (const auto& r : rig.issuer.requests()) asked += r.path == path ? 1 : 0;
    EXPECT_EQ(asked, 1u);
  }
}

// One bound for an exchange with all its redirects, and one for a grant with
// both its attempts: slow hops that each stay within the bound still end at it.
TEST(CallbackFaultsTest, OneDeadlineForAllHopsAndAttempts) {
  struct Case {
    std::string name;
    std::string path;
    std::function<Reply(const std::string& issuerURL, const RecordedRequest&)> reply;
    std::chrono::milliseconds bound;
    std::string error;     // after "failed to ..."
    std::size_t requests;  // to `path`
  };
  const std::string verifyFailed =
      "failed to verify ID token: failed to verify signature: fetching keys oidc: get keys failed "
      "Get \"";
  const Case cases[] = {
      {"TokenRedirects", "/vesk/token",
       [](const std::string& url, const RecordedRequest&) {
         return Reply{.status = 307, .headers = {{"Location", url + "/token"}}, .delay = 600ms};
       },
       1500ms, "failed to get token: Post \"{url}/token\": token exchange timed out after 1.5s\n",
       3},
      {"SecondAttempt", "/vesk/token",
       [](const std::string&, const RecordedRequest& r) {
         return r.header("Authorization").empty() ? Reply{.fault = Reply::Fault::neverAnswer}
                                                  : Reply{.status = 401, .delay = 1400ms};
       },
       1500ms,
       "failed to get token: Post \"{url}/token\": token exchange timed out after 1.5s\nfirst "
       "attempt, with HTTP Basic: oauth2: cannot fetch token: 401 Unauthorized\nResponse: \n",
       2},
      {"KeySetRedirects", "/vesk/keys",
       [](const std::string& url, const RecordedRequest&) {
         return Reply{.status = 302, .headers = {{"Location", url + "/keys"}}, .delay = 400ms};
       },
       kKeyFetchBound, verifyFailed + "{url}/keys\": fetch timed out after 1s\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackRig rig(1500ms);
    rig.issuer.on(c.path,
                  [&c, url = rig.issuerURL](const RecordedRequest& r) { return c.reply(url, r); });
    RawConnection browser(rig.port());
    const auto start = Clock::now();
    ASSERT_TRUE(browser.send(kCallback));
    const std::string reply = browser.readResponses(1, 10s);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.bound);
    // Without the one deadline: 10 hops of 600 ms, 1.4 s + 1.5 s, 10 hops of 400 ms.
    EXPECT_LT(took, c.bound + 1200ms);
    std::string error = c.error;
    error.replace(error.find("{url}"), 5, rig.issuerURL);
    EXPECT_EQ(bodyOf(reply), error);
    std::size_t requests = 0;
    for (const auto& r : rig.issuer.requests()) requests += r.path == c.path ? 1 : 0;
    EXPECT_EQ(requests, c.requests);
  }
}

// Exchanges that each stay within their own bound still end at the bound of
// the whole callback, and the reply says which one it was waiting for.
TEST(CallbackFaultsTest, OneBoundForAllTheExchangesOfACallback) {
  struct Case {
    std::string name;
    std::chrono::milliseconds token, keys, userInfo;  // how long each endpoint takes
    std::chrono::milliseconds bound;                  // the callback's
    bool refresh;
    int status;
    std::string text;  // the 500's body, or a piece of the 200 page
  };
  const std::string passed = "the callback's exchanges with the issuer took more than ";
  const Case cases[] = {
      {"WaitingForTheTokenEndpoint", 3s, 0ms, 0ms, 1s, false, 500,
       "failed to get token: " + passed + "1s in all; it was waiting for the token endpoint\n"},
      {"RefreshWaitingForTheTokenEndpoint", 3s, 0ms, 0ms, 1s, true, 500,
       "failed to get token: " + passed + "1s in all; it was waiting for the token endpoint\n"},
      {"WaitingForTheKeySet", 700ms, 700ms, 0ms, 1s, false, 500,
       "failed to verify ID token: " + passed +
           "1s in all; it was waiting for the issuer's key set\n"},
      {"WaitingForUserInfo", 400ms, 400ms, 3s, 1200ms, false, 200,
       "<p> UserInfo: <pre><code>failed to get userinfo: the callback&#39;s exchanges with the "
       "issuer took more than 1.2s in all; it was waiting for the UserInfo endpoint</code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackRig rig(30s, c.bound);
    const auto slow = [&rig](std::string path, std::chrono::milliseconds delay,
                             std::function<Reply()> reply) {
      rig.issuer.on(std::move(path), [delay, reply](const RecordedRequest&) {
        Reply r = reply();
        r.delay = delay;
        return r;
      });
    };
    const std::string idToken = CallbackRig::idTokenOf(rig.issuerURL);
    slow("/vesk/token", c.token, [idToken] { return CallbackRig::tokenReply(idToken); });
    slow("/vesk/keys", c.keys, [&rig] { return rig.keysReply(); });
    slow("/vesk/userinfo", c.userInfo, [] {
      return Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"sub":"demo"})"};
    });
    RawConnection browser(rig.port());
    const auto start = Clock::now();
    const std::string refresh = "refresh_token=r1";
    ASSERT_TRUE(browser.send(c.refresh
                                 ? "POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(refresh.size()) + "\r\n\r\n" + refresh
                                 : kCallback));
    const std::string reply = browser.readResponses(1, 10s);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.bound);
    EXPECT_LT(took, c.bound + 1s);
    if (c.status == 500) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
      EXPECT_EQ(bodyOf(reply), c.text);
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
      EXPECT_NE(bodyOf(reply).find(c.text), std::string::npos) << reply;
    }
    // The server goes on serving the same browser.
    ASSERT_TRUE(browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(browser.readResponses(2, 2s).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  }
}

// Large forms are read one at a time, but a callback that has read its form
// and waits for the issuer lets the next one be read: four refresh POSTs of
// 70 KiB against an issuer that answers in 2 s are answered together.
TEST(CallbackFaultsTest, LargeFormsDoNotQueueBehindTheIssuer) {
  CallbackRig rig;
  rig.issuer.on("/vesk/token", [](const RecordedRequest&) {
    return Reply{.status = 500, .body = "slow", .delay = 2s};
  });
  const std::string body = "refresh_token=r1&pad=" + std::string(70 << 10, 'p');
  const std::string post =
      "POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConnection>> browsers;
  const auto start = Clock::now();
  for (int i = 0; i < 4; ++i) {
    browsers.push_back(std::make_unique<RawConnection>(rig.port()));
    ASSERT_TRUE(browsers.back()->send(post));
  }
  for (auto& b : browsers) {
    const std::string reply = b->readResponses(1, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("500 Internal Server Error\nResponse: slow"), std::string::npos);
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2s);
  // One after another they would take 8 s.
  EXPECT_LT(took, 5s) << "the forms waited for each other's exchanges";
}

// A UserInfo endpoint that never answers meets the same bound as the token
// exchange; the login has succeeded, so the page is served with the failure
// in its UserInfo block.
TEST(CallbackFaultsTest, AStalledUserInfoEndpointMeetsTheBound) {
  CallbackRig rig(1500ms);
  rig.issuer.on("/vesk/userinfo",
                [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  RawConnection browser(rig.port());
  const auto start = Clock::now();
  ASSERT_TRUE(browser.send(kCallback));
  ASSERT_TRUE(rig.asked("/vesk/userinfo"));
  expectLoginPageServed(rig.port());
  const std::string reply = browser.readResponses(1, 10s);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(bodyOf(reply).find("<p> UserInfo: <pre><code>failed to get userinfo: Get &#34;" +
                               rig.issuerURL +
                               "/userinfo&#34;: userinfo request timed out after 1.5s</code>"),
            std::string::npos)
      << reply;
  for (const auto& r : rig.issuer.requests()) {
    if (r.path == "/vesk/userinfo") {
      EXPECT_EQ(r.header("Authorization"), "Bearer at");
    }
  }
}

// The two styles of client authentication against a real token endpoint:
// after a 5xx the code is not sent again; after a refusal both errors reach
// the browser, the last first.
TEST(CallbackFaultsTest, TheIssuersOwnErrorReachesTheBrowser) {
  struct Case {
    std::string name;
    Reply basic, body;  // the answers to the two styles
    std::size_t attempts;
    std::string error;
  };
  const Case cases[] = {
      {"ServerError", Reply{.status = 500, .body = "boom"},
       Reply{.status = 400, .body = R"({"error":"invalid_grant"})"}, 1,
       "failed to get token: oauth2: cannot fetch token: 500 Internal Server Error\nResponse: "
       "boom\n"},
      {"Refused", Reply{.status = 401, .body = R"({"error":"invalid_client"})"},
       Reply{.status = 400, .body = R"({"error":"invalid_grant"})"}, 2,
       "failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       "{\"error\":\"invalid_grant\"}\nfirst attempt, with HTTP Basic: oauth2: cannot fetch "
       "token: 401 Unauthorized\nResponse: {\"error\":\"invalid_client\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackRig rig;
    rig.issuer.on("/vesk/token", [&c](const RecordedRequest& r) {
      return r.header("Authorization").empty() ? c.body : c.basic;
    });
    RawConnection browser(rig.port());
    ASSERT_TRUE(browser.send(kCallback));
    const std::string reply = browser.readResponses(1, 5s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_EQ(bodyOf(reply), c.error);
    std::size_t tokenRequests = 0;
    for (const auto& r : rig.issuer.requests()) tokenRequests += r.path == "/vesk/token" ? 1 : 0;
    EXPECT_EQ(tokenRequests, c.attempts);
  }
}

}  // namespace
}  // namespace morvane
