#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "app/app.hpp"
#include "app/pages.hpp"
#include "support/base64.hpp"
#include "support/form.hpp"
#include "support/html.hpp"
#include "support/percent.hpp"
#include "support/time_format.hpp"
#include "support/url.hpp"
#include "testing/app_fixture.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/scripted_transport.hpp"

namespace morvane {
namespace {

using testing_support::codeBlock;
using testing_support::reply;
using testing_support::ScriptedTransport;

support::Result<client::Response> tokenReply(const client::Request&) {
  return reply(200, R"({"access_token":"at","id_token":"x.y.z"})",
               {{"Content-Type", "application/json"}});
}

// The record as start-up builds it, over a scripted issuer whose discovery
// names the given endpoints; the callback runs on a loop of the fixture's own.
struct Fixture {
  // The style memory is the process's: a token endpoint of its own per fixture
  // keeps each case probing afresh.
  static inline int count = 0;
  std::string tokenURL = "http://127.0.0.1:5556/vesk/token/" + std::to_string(++count);
  std::shared_ptr<ScriptedTransport> issuer;
  testing_support::BuiltApp built;
  app& a = built.a;
  // Last, so gone first: whatever the handlers left on it (a key fetch) ends
  // with it, before the record and the issuer go.
  boost::asio::io_context loop;

  // `offlineAsScope`: whether the issuer lists offline_access among its scopes
  // (or lists none); otherwise it lists only openid.
  // `userInfoURL`: the issuer's UserInfo endpoint, none when empty.
  explicit Fixture(std::string redirectURI = "http://127.0.0.1:5555/callback",
                   bool offlineAsScope = true,
                   std::string authURL = "http://127.0.0.1:5556/vesk/auth",
                   ScriptedTransport::Script script = tokenReply, std::string userInfoURL = {})
      : issuer(testing_support::scriptedIssuer(
            {.authorizationEndpoint = std::move(authURL),
             .tokenEndpoint = tokenURL,
             .scopesSupported =
                 offlineAsScope ? std::vector<std::string>{} : std::vector<std::string>{"openid"},
             .userInfoEndpoint = std::move(userInfoURL)},
            std::move(script))),
        built(issuer, {.redirectURI = std::move(redirectURI)}) {
    // What start-up asked the issuer is not what the cases count.
    issuer->clear();
  }
  explicit Fixture(ScriptedTransport::Script script)
      : Fixture("http://127.0.0.1:5555/callback", true, "http://127.0.0.1:5556/vesk/auth",
                std::move(script)) {}
  // An issuer whose discovery says what `discovery` says, but for the token
  // endpoint, which stays the fixture's own.
  Fixture(testing_support::Discovery discovery, ScriptedTransport::Script script)
      : issuer(testing_support::scriptedIssuer(
            [&] {
              discovery.tokenEndpoint = tokenURL;
              return std::move(discovery);
            }(),
            std::move(script))),
        built(issuer) {
    issuer->clear();
  }

  void run(support::Task<void> task) { support::runToEnd(loop, std::move(task)); }
};

server::Request request(std::string method, std::string query, std::string body = {},
                        std::string cookie = {}) {
  server::Request r;
  r.method = std::move(method);
  r.path = "/callback";
  r.rawQuery = std::move(query);
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!cookie.empty()) r.headers.emplace_back("Cookie", std::move(cookie));
  return r;
}

std::string queryOf(const server::Reply& r) {
  const std::string location(support::fieldValue(r.headers, "Location"));
  return location.substr(location.find('?') + 1);
}

std::vector<std::string> setCookies(const server::Reply& r) {
  std::vector<std::string> values;
  for (const auto& [name, value] : r.headers)
    if (name == "Set-Cookie") values.push_back(value);
  return values;
}

// The state and the code verifier that a login reply put in its cookies.
struct Login {
  std::string state, verifier;
};
Login loginOf(const server::Reply& r) {
  Login login;
  for (const std::string& cookie : setCookies(r)) {
    const std::size_t eq = cookie.find('='), semi = cookie.find(';');
    const std::string name = cookie.substr(0, eq), value = cookie.substr(eq + 1, semi - eq - 1);
    if (name == "morvane_state") login.state = value;
    if (name == "morvane_pkce") login.verifier = value;
  }
  return login;
}

TEST(LoginTest, ScopesOfflineAccessAndConnector) {
  struct Case {
    std::string name;
    bool offlineAsScope;
    std::string form;   // POST body
    std::string query;  // expected query before the state
    bool consent;       // offline_access among the scopes: prompt=consent at the end
  };
  const std::string base =
      "client_id=morvane&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&response_type=code&"
      "scope=";
  const Case cases[] = {
      {"UntouchedForm", true, "cross_client=&extra_scopes=&connector_id=&offline_access=yes",
       base + "openid+profile+email+offline_access", true},
      {"UntouchedFormAccessType", false,
       "cross_client=&extra_scopes=&connector_id=&offline_access=yes",
       "access_type=offline&" + base + "openid+profile+email", false},
      {"Unticked", true, "cross_client=&extra_scopes=", base + "openid+profile+email", false},
      {"NotExactlyYes", true, "offline_access=YES", base + "openid+profile+email", false},
      {"OfflineTypedAmongExtraScopes", false, "extra_scopes=offline_access",
       base + "offline_access+openid+profile+email", true},
      {"OfflineOnlyInsideAnotherScope", true, "extra_scopes=offline_access2",
       base + "offline_access2+openid+profile+email", false},
      {"ExtraAndCrossClient", true, "extra_scopes=groups&cross_client=a+b",
       base + "groups+audience%3Aserver%3Aclient_id%3Aa+audience%3Aserver%3Aclient_id%3Ab+openid+"
              "profile+email",
       false},
      {"SpacesKept", true, "extra_scopes=+a++b+&cross_client=+",
       base + "+a++b++audience%3Aserver%3Aclient_id%3A+audience%3Aserver%3Aclient_id%3A+openid+"
              "profile+email",
       false},
      {"TabsAreNotSeparators", true, "extra_scopes=a%09b", base + "a%09b+openid+profile+email",
       false},
  };
  for (const Case& c : cases) {
    Fixture f("http://127.0.0.1:5555/callback", c.offlineAsScope);
    server::Reply r;
    server::Request req = request("POST", "", c.form);
    req.path = "/login";
    f.a.handleLogin(r, req);
    EXPECT_EQ(r.status, 303) << c.name;
    const std::string query = queryOf(r);
    const std::size_t state = query.find("&state=");
    ASSERT_NE(state, std::string::npos) << c.name;
    EXPECT_EQ(query.substr(0, state), c.query) << c.name;
    EXPECT_TRUE(std::string(support::fieldValue(r.headers, "Location"))
                    .starts_with("http://127.0.0.1:5556/vesk/auth?"));
    // After the state: the PKCE challenge, its method, the nonce, then the consent prompt.
    const Login login = loginOf(r);
    EXPECT_EQ(query.substr(state),
              "&state=" + login.state + "&code_challenge=" + oauth2::pkceChallenge(login.verifier) +
                  "&code_challenge_method=S256&nonce=" + nonceFor(login.verifier) +
                  (c.consent ? "&prompt=consent" : ""))
        << c.name;
  }
}

TEST(LoginTest, StateAndVerifierAreFreshAndBoundByCookies) {
  struct Case {
    std::string redirectURI, cookieAttributes;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5555/callback", "; Path=/callback; Max-Age=600; HttpOnly; SameSite=Lax"},
      {"https://rp.test/auth/cb/", "; Path=/auth/cb/; Max-Age=600; HttpOnly; SameSite=Lax; Secure"},
      {"http://rp.test/c%3Bb", "; Path=/cb; Max-Age=600; HttpOnly; SameSite=Lax"},
  };
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    Fixture f(c.redirectURI);
    server::Reply r;
    server::Request req = request("GET", "connector_id=a%26b%3Dc+d");
    f.a.handleLogin(r, req);
    const std::string query = queryOf(r);
    const Login login = loginOf(r);
    EXPECT_EQ(login.state.size(), 34u);
    EXPECT_EQ(login.verifier.size(), 43u);
    EXPECT_EQ(login.state.find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(login.verifier.find_first_not_of(alphabet), std::string::npos);
    for (const std::string& v : {login.state, login.verifier}) {
      EXPECT_EQ(std::ranges::find(seen, v), seen.end()) << v;
      seen.push_back(v);
    }
    // The connector keeps its place after the state; the verifier itself never
    // reaches a URL.
    EXPECT_NE(query.find("&state=" + login.state + "&connector_id=a%26b%3Dc+d&code_challenge="),
              std::string::npos)
        << query;
    EXPECT_EQ(query.find(login.verifier), std::string::npos);
    EXPECT_NE(nonceFor(login.verifier), oauth2::pkceChallenge(login.verifier));
    EXPECT_EQ(setCookies(r),
              (std::vector<std::string>{"morvane_state=" + login.state + c.cookieAttributes,
                                        "morvane_pkce=" + login.verifier + c.cookieAttributes}));
  }
}

TEST(LoginTest, EndpointWithQueryAndEmptyEndpoint) {
  Fixture withQuery("http://127.0.0.1:5555/callback", true, "https://issuer.test/auth?tenant=x");
  server::Reply r;
  server::Request req = request("GET", "");
  req.path = "/login";
  withQuery.a.handleLogin(r, req);
  EXPECT_TRUE(std::string(support::fieldValue(r.headers, "Location"))
                  .starts_with("https://issuer.test/auth?tenant=x&client_id=morvane&"));

  Fixture empty("http://127.0.0.1:5555/callback", true, "");
  server::Reply e;
  empty.a.handleLogin(e, req);
  EXPECT_TRUE(
      std::string(support::fieldValue(e.headers, "Location")).starts_with("/?client_id=morvane&"));
}

TEST(CallbackTest, ChecksInOrder) {
  const std::string cookie = "other=1; morvane_state=S1";
  const std::string both = "other=1; morvane_state=S1; morvane_pkce=V1";
  const std::string noVerifier =
      "no PKCE code verifier in request: the cookie \"morvane_pkce\" is absent or empty; start the "
      "login again in this browser\n";
  struct Case {
    std::string name;
    server::Request request;
    int status;
    std::string body;
    std::size_t tokenRequests;
  };
  // The scripted issuer's ID token "x.y.z" fails verification at its payload.
  const std::string noVerify =
      "failed to verify ID token: oidc: malformed jwt: oidc: malformed jwt payload: illegal base64 "
      "data at input byte 1\n";
  const Case cases[] = {
      {"ErrorOnly", request("GET", "error=access_denied"), 400, "access_denied: \n", 0},
      {"ErrorWins",
       request("GET", "error=e&error_description=User+said+no&code=c&state=S1", {}, cookie), 400,
       "e: User said no\n", 0},
      {"EmptyErrorIsAbsent", request("GET", "error=&code=c&state=S1", {}, both), 500, noVerify, 1},
      {"NoCode", request("GET", ""), 400, "no code in request: map[]\n", 0},
      {"NoCodeBeforeState", request("GET", "state=zz&x=1&x=2"), 400,
       "no code in request: map[\"state\":[\"zz\"] \"x\":[\"1\" \"2\"]]\n", 0},
      {"NoCookie", request("GET", "code=c&state=S1"), 400, "expected state \"\" got \"S1\"\n", 0},
      {"EmptyCookie", request("GET", "code=c&state=", {}, "morvane_state="), 400,
       "expected state \"\" got \"\"\n", 0},
      {"OtherCookieOnly", request("GET", "code=c&state=S1", {}, "state=S1; morvane=S1"), 400,
       "expected state \"\" got \"S1\"\n", 0},
      {"AnotherLogin", request("GET", "code=c&state=S2", {}, cookie), 400,
       "expected state \"S1\" got \"S2\"\n", 0},
      {"NoState", request("GET", "code=c", {}, cookie), 400, "expected state \"S1\" got \"\"\n", 0},
      {"VerifierWithoutState", request("GET", "code=c&state=S1", {}, "morvane_pkce=V1"), 400,
       "expected state \"\" got \"S1\"\n", 0},
      {"StateWithoutVerifier", request("GET", "code=c&state=S1", {}, cookie), 400, noVerifier, 0},
      {"EmptyVerifier", request("GET", "code=c&state=S1", {}, cookie + "; morvane_pkce="), 400,
       noVerifier, 0},
      {"StateMatches", request("GET", "code=c&state=S1", {}, both), 500, noVerify, 1},
      {"QuotedCookie",
       request("GET", "code=c&state=S1", {}, "morvane_state=\"S1\"; morvane_pkce=\"V1\""), 500,
       noVerify, 1},
      {"PostWithCodeOnly", request("POST", "", "code=c&state=S1", cookie), 400,
       "no refresh_token in request: map[\"code\":[\"c\"] \"state\":[\"S1\"]]\n", 0},
      {"PostRefreshInQuery", request("POST", "refresh_token=r1"), 500, noVerify, 1},
      {"PostRefreshBodyFirst", request("POST", "refresh_token=q", "refresh_token=b"), 500, noVerify,
       1},
      // A code or refresh token past 16 KiB never reaches the issuer.
      {"LongCode", request("GET", "code=" + std::string(16385, 'c') + "&state=S1", {}, both), 400,
       "code in request is 16385 bytes long; at most 16384 are taken\n", 0},
      {"CodeAtTheBound", request("GET", "code=" + std::string(16384, 'c') + "&state=S1", {}, both),
       500, noVerify, 1},
      {"LongRefreshToken", request("POST", "", "refresh_token=" + std::string(16385, 'r')), 400,
       "refresh_token in request is 16385 bytes long; at most 16384 are taken\n", 0},
      // Values from outside are echoed up to 1 KiB each.
      {"LongStates",
       request("GET", "code=c&state=" + std::string(3000, 'b'), {},
               "morvane_state=" + std::string(2000, 'a')),
       400,
       "expected state \"" + std::string(1024, 'a') + "\"... (2000 bytes) got \"" +
           std::string(1024, 'b') + "\"... (3000 bytes)\n",
       0},
      {"LongError", request("GET", "error=" + std::string(1025, 'e') + "&error_description=d"), 400,
       std::string(1024, 'e') + "... (1025 bytes): d\n", 0},
      {"Head", request("HEAD", "code=c&state=S1", {}, cookie), 400,
       "method not implemented: HEAD\n", 0},
      {"LowerCase", request("get", "code=c&state=S1", {}, cookie), 400,
       "method not implemented: get\n", 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    server::Reply r;
    server::Request req = c.request;
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(f.issuer->requests().size(), c.tokenRequests) << c.name;
    if (r.status == 400) {
      EXPECT_EQ(support::fieldValue(r.headers, "Content-Type"), "text/plain; charset=utf-8")
          << c.name;
      EXPECT_EQ(support::fieldValue(r.headers, "Set-Cookie"), "") << c.name;
    }
  }
}

TEST(CallbackTest, ExchangeSendsTheVerifierAndClearsBothCookies) {
  Fixture f;
  server::Reply r;
  server::Request req =
      request("GET", "code=c%2B1&state=S1", {}, "morvane_pkce=V-1_x; morvane_state=S1");
  f.run(f.a.handleCallback(r, req));
  ASSERT_EQ(f.issuer->requests().size(), 1u);
  const client::Request sent = f.issuer->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, f.tokenURL);
  EXPECT_EQ(*sent.body,
            "code=c%2B1&code_verifier=V-1_x&grant_type=authorization_code&redirect_uri=http%3A%2F%"
            "2F127.0.0.1%3A5555%2Fcallback");
  EXPECT_EQ(support::fieldValue(sent.headers, "Authorization"), "Basic bW9ydmFuZTpzM2NyZXQ=");
  EXPECT_EQ(setCookies(r),
            (std::vector<std::string>{
                "morvane_state=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax",
                "morvane_pkce=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax"}));

  // A pushed login's cookie of its push's status goes with them.
  server::Reply pushed;
  server::Request pushedRequest =
      request("GET", "code=c2&state=S2", {}, "morvane_pkce=V2; morvane_state=S2; morvane_push=201");
  f.run(f.a.handleCallback(pushed, pushedRequest));
  EXPECT_EQ(setCookies(pushed),
            (std::vector<std::string>{
                "morvane_state=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax",
                "morvane_pkce=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax",
                "morvane_push=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax"}));
}

TEST(CallbackTest, GrantFailuresAre500WithBothAttemptsErrors) {
  Fixture f([](const client::Request& r) -> support::Result<client::Response> {
    if (!support::fieldValue(r.headers, "Authorization").empty())
      return reply(401, "basic refused");
    return reply(400, R"({"error":"invalid_grant"})");
  });
  server::Reply r;
  server::Request req = request("POST", "", "refresh_token=r1");
  f.run(f.a.handleCallback(r, req));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: "
            "{\"error\":\"invalid_grant\"}\nfirst attempt, with HTTP Basic: oauth2: cannot fetch "
            "token: 401 Unauthorized\nResponse: basic refused\n");
  ASSERT_EQ(f.issuer->requests().size(), 2u);
  EXPECT_EQ(*f.issuer->requests()[1].body,
            "client_id=morvane&client_secret=s3cret&grant_type=refresh_token&refresh_token=r1");
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// The second half of the callback: the ID token of the token response is
// verified with keys from the same scripted issuer, then the page shows it.
TEST(CallbackTest, VerificationAndTheTokenPage) {
  testing_support::TestSigner signer("RS256", "k1");
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   3600;
  // The code exchanges below present the verifier "V1" in their cookie.
  const std::string nonce = nonceFor("V1");
  // Written by hand: the page must keep the token's member order.
  const auto sign = [&](std::string_view nonceMember) {
    return signer.sign(
        R"({"iss":"http://127.0.0.1:5556/vesk","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" +
        std::to_string(exp) + std::string(nonceMember) + R"(,"groups":{}})");
  };
  const std::string idToken = sign(R"(,"nonce":")" + nonce + "\"");
  const std::string noNonce = sign("");
  struct Case {
    std::string name, contentType, body;
    int status;
    std::string reply;  // the whole reply for errors, a piece of the page for 200
    std::size_t keyFetches;
    bool refresh = false;           // a refresh redemption (POST) instead of a code exchange
    std::string shownIDToken = {};  // for 200: the ID token on the page, "" for none
    std::string shownRefresh = "r1";
  };
  const std::string jsonType = "application/json";
  const std::string claimsPiece =
      "<code>{\n  &#34;iss&#34;: &#34;http://127.0.0.1:5556/vesk&#34;,\n  &#34;aud&#34;: "
      "&#34;morvane&#34;,\n";
  const std::string noIDTokenPiece =
      "<code>(none: the issuer&#39;s refresh answer carried no ID token)</code>";
  const std::string verifyFailed = "failed to verify ID token: ";
  const Case cases[] = {
      {.name = "NoIDToken",
       .contentType = jsonType,
       .body = R"({"access_token":"at"})",
       .status = 500,
       .reply = "no id_token in token response\n",
       .keyFetches = 0},
      {.name = "NullIDToken",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":null})",
       .status = 500,
       .reply = "no id_token in token response\n",
       .keyFetches = 0},
      {.name = "NumberIDToken",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":5})",
       .status = 500,
       .reply = "no id_token in token response\n",
       .keyFetches = 0},
      {.name = "FormWithoutIDToken",
       .contentType = "text/plain",
       .body = "access_token=at",
       .status = 500,
       .reply = verifyFailed + "oidc: malformed jwt: oidc: malformed jwt, expected 3 parts got 1\n",
       .keyFetches = 0},
      {.name = "FormDigitsAccessToken",
       .contentType = "application/x-www-form-urlencoded",
       .body = "access_token=12345&id_token=" + idToken,
       .status = 500,
       .reply = "no access_token in token response\n",
       .keyFetches = 1},
      {.name = "Page",
       .contentType = jsonType,
       .body = R"({"access_token":"a+t","refresh_token":"r1","id_token":")" + idToken + "\"}",
       .status = 200,
       .reply = claimsPiece,
       .keyFetches = 1,
       .shownIDToken = idToken},
      {.name = "NonceAbsent",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":")" + noNonce + "\"}",
       .status = 500,
       .reply = verifyFailed + "oidc: id token carries no nonce, expected \"" + nonce + "\"\n",
       .keyFetches = 1},
      {.name = "NonceDifferent",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":")" + sign(R"(,"nonce":"n-0")") + "\"}",
       .status = 500,
       .reply = verifyFailed + "oidc: nonce mismatch, expected \"" + nonce + "\" got \"n-0\"\n",
       .keyFetches = 1},
      {.name = "NonceOfAnotherLogin",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":")" +
               sign(R"(,"nonce":")" + nonceFor("V2") + "\"") + "\"}",
       .status = 500,
       .reply = verifyFailed + "oidc: nonce mismatch, expected \"" + nonce + "\" got \"" +
                nonceFor("V2") + "\"\n",
       .keyFetches = 1},
      {.name = "NonceNotString",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":")" + sign(R"(,"nonce":5)") + "\"}",
       .status = 500,
       .reply = verifyFailed +
                "oidc: failed to unmarshal claims: cannot unmarshal number into \"nonce\" of type "
                "string\n",
       .keyFetches = 0},
      // A refreshed ID token is verified, but need not repeat the login's nonce.
      {.name = "RefreshPage",
       .contentType = jsonType,
       .body = R"({"access_token":"a+t","refresh_token":"r1","id_token":")" + noNonce + "\"}",
       .status = 200,
       .reply = claimsPiece,
       .keyFetches = 1,
       .refresh = true,
       .shownIDToken = noNonce},
      // A refreshed ID token must still carry "sub" and "iat".
      {.name = "RefreshIDTokenWithoutSub",
       .contentType = jsonType,
       .body = R"({"access_token":"at","refresh_token":"r1","id_token":")" +
               signer.sign(R"({"iss":"http://127.0.0.1:5556/vesk","aud":"morvane","iat":1,"exp":)" +
                           std::to_string(exp) + "}") +
               "\"}",
       .status = 500,
       .reply = verifyFailed + "oidc: id token carries no \"sub\" claim\n",
       .keyFetches = 0,
       .refresh = true},
      {.name = "RefreshIDTokenWithoutIat",
       .contentType = jsonType,
       .body = R"({"access_token":"at","refresh_token":"r1","id_token":")" +
               signer.sign(
                   R"({"iss":"http://127.0.0.1:5556/vesk","aud":"morvane","sub":"demo","exp":)" +
                   std::to_string(exp) + "}") +
               "\"}",
       .status = 500,
       .reply = verifyFailed + "oidc: id token carries no \"iat\" claim\n",
       .keyFetches = 0,
       .refresh = true},
      {.name = "RefreshWithoutIDToken",
       .contentType = jsonType,
       .body = R"({"access_token":"a+t","refresh_token":"r1"})",
       .status = 200,
       .reply = noIDTokenPiece,
       .keyFetches = 0,
       .refresh = true},
      {.name = "RefreshNullIDTokenKeepsRefreshToken",
       .contentType = jsonType,
       .body = R"({"access_token":"a+t","id_token":null})",
       .status = 200,
       .reply = noIDTokenPiece,
       .keyFetches = 0,
       .refresh = true,
       .shownRefresh = "r0"},
      {.name = "RefreshFormWithoutIDToken",
       .contentType = "text/plain",
       .body = "access_token=a%2Bt&refresh_token=r1",
       .status = 200,
       .reply = "<code>(none: no ID token, so no verified claims)</code>",
       .keyFetches = 0,
       .refresh = true},
      {.name = "RefreshNumberIDToken",
       .contentType = jsonType,
       .body = R"({"access_token":"at","id_token":5})",
       .status = 500,
       .reply = "no id_token in token response\n",
       .keyFetches = 0,
       .refresh = true},
      {.name = "RefreshWithoutIDTokenNorAccessToken",
       .contentType = "text/plain",
       .body = "access_token=7&refresh_token=r1",
       .status = 500,
       .reply = "no access_token in token response\n",
       .keyFetches = 0,
       .refresh = true},
  };
  for (const Case& c : cases) {
    Fixture f([&](const client::Request& r) -> support::Result<client::Response> {
      if (r.url.ends_with("/keys")) {
        return reply(200, nlohmann::json{{"keys", {signer.publicJWK()}}}.dump(),
                     {{"Content-Type", "application/json"}});
      }
      return reply(200, c.body, {{"Content-Type", c.contentType}});
    });
    server::Reply r;
    server::Request req =
        c.refresh ? request("POST", "", "refresh_token=r0")
                  : request("GET", "code=c&state=S1", {}, "morvane_state=S1; morvane_pkce=V1");
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, c.status) << c.name;
    std::size_t fetches = 0;
    for (const auto& sent : f.issuer->requests()) fetches += sent.url.ends_with("/keys") ? 1 : 0;
    EXPECT_EQ(fetches, c.keyFetches) << c.name;
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // Only the code exchange spends the state and verifier cookies.
    const std::vector<std::string> spent =
        c.refresh ? std::vector<std::string>{}
                  : std::vector<std::string>{"Set-Cookie", "Set-Cookie"};
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.reply) << c.name;
      // Error replies are plain text and carry none of the token page's fields.
      std::vector<std::string> expected = spent;
      expected.insert(expected.end(), {"Content-Type", "X-Content-Type-Options"});
      EXPECT_EQ(names, expected) << c.name;
      continue;
    }
    // The token page: kept out of caches, Referer fields and frames.
    std::vector<std::string> expected = spent;
    expected.insert(expected.end(),
                    {"Content-Type", "Cache-Control", "Referrer-Policy", "X-Frame-Options"});
    EXPECT_EQ(names, expected) << c.name;
    EXPECT_EQ(support::fieldValue(r.headers, "Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(support::fieldValue(r.headers, "Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(support::fieldValue(r.headers, "X-Frame-Options"), "DENY") << c.name;
    EXPECT_NE(r.body.find(c.reply), std::string::npos) << c.name << r.body;
    EXPECT_NE(r.body.find("<code>a&#43;t</code>"), std::string::npos) << c.name;
    if (c.shownIDToken.empty()) {
      EXPECT_NE(r.body.find(noIDTokenPiece), std::string::npos) << c.name << r.body;
      EXPECT_NE(r.body.find("<code>(none: no ID token, so no verified claims)</code>"),
                std::string::npos)
          << c.name << r.body;
    } else {
      EXPECT_NE(r.body.find("&#34;groups&#34;: {}\n}</code>"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("<code>" + c.shownIDToken + "</code>"), std::string::npos) << c.name;
    }
    EXPECT_NE(r.body.find(R"(<input type="hidden" name="refresh_token" value=")" + c.shownRefresh +
                          "\">"),
              std::string::npos)
        << c.name << r.body;
    EXPECT_EQ(support::fieldValue(r.headers, "Content-Type"), "text/html; charset=utf-8");
    const std::vector<std::string> cleared =
        c.refresh ? std::vector<std::string>{}
                  : std::vector<std::string>{
                        "morvane_state=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax",
                        "morvane_pkce=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax"};
    EXPECT_EQ(setCookies(r), cleared) << c.name;
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// After every successful grant the page asks the issuer's UserInfo endpoint
// about the access token and shows the answer, or why there is none, in a
// block between the claims and the refresh token; the login succeeded either
// way, so the page is served with 200.
TEST(CallbackTest, UserInfoOnTheTokenPage) {
  testing_support::TestSigner signer("RS256", "k1");
  const std::string issuer = "http://127.0.0.1:5556/vesk";
  const std::string userInfoURL = issuer + "/userinfo";
  const std::string exp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         3600);
  const std::string idToken = signer.sign(
      R"({"iss":")" + issuer + R"(","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" + exp +
      R"(,"nonce":")" + nonceFor("V1") + "\"}");
  const support::NameValuePairs json = {{"Content-Type", "application/json"}};
  const support::NameValuePairs jwt = {{"Content-Type", "application/jwt"}};
  const std::string signedClaims =
      R"({"iss":")" + issuer + R"(","aud":["morvane"],"sub":"demo","email":"d@example.org"})";
  std::string badlySigned = signer.sign(signedClaims);
  badlySigned[badlySigned.size() - 5] = badlySigned[badlySigned.size() - 5] == 'A' ? 'B' : 'A';
  const std::string failed = "failed to get userinfo: ";

  struct Case {
    std::string name;
    client::Response answer;  // the UserInfo endpoint's
    std::string block;        // the UserInfo block, unescaped
    bool refresh = false;     // a refresh redemption instead of a code exchange
    bool withIDToken = true;  // whether the token answer carries the ID token
  };
  const Case cases[] = {
      {.name = "SameSub",
       .answer = reply(
           200, " {\"sub\":\"demo\",\"name\":\"Demo <User>\",\"groups\":[\"a\",\"b\"]}\n", json),
       .block =
           "{\n  \"sub\": \"demo\",\n  \"name\": \"Demo <User>\",\n  \"groups\": [\n    \"a\",\n"
           "    \"b\"\n  ]\n}"},
      {.name = "JSONSuffixWithCharset",
       .answer = reply(200, R"({"sub":"demo"})",
                       {{"Content-Type", "application/userinfo+json; charset=utf-8"}}),
       .block = "{\n  \"sub\": \"demo\"\n}"},
      {.name = "RefreshWithIDToken",
       .answer = reply(200, R"({"sub":"demo"})", json),
       .block = "{\n  \"sub\": \"demo\"\n}",
       .refresh = true},
      // Without an ID token there is no "sub" to compare with.
      {.name = "RefreshWithoutIDToken",
       .answer = reply(200, R"({"sub":"someone"})", json),
       .block = "{\n  \"sub\": \"someone\"\n}",
       .refresh = true,
       .withIDToken = false},
      {.name = "RefreshWithoutIDTokenStillNeedsSub",
       .answer = reply(200, R"({"name":"x"})", json),
       .block = failed + R"(the answer carries no "sub" claim)",
       .refresh = true,
       .withIDToken = false},
      {.name = "DifferentSub",
       .answer = reply(200, R"({"sub":"mallory","email":"m@example.org"})", json),
       .block =
           failed + R"(the answer's "sub" "mallory" differs from the ID token's "sub" "demo")"},
      // A claim named twice reads as one value here and perhaps as the
      // other elsewhere, in either order.
      {.name = "SubTwice",
       .answer = reply(200, R"({"sub":"mallory","sub":"demo"})", json),
       .block = failed + R"(the answer names the claim "sub" more than once)"},
      {.name = "SubTwiceTheOtherWay",
       .answer = reply(200, R"({"sub":"demo","sub":"mallory"})", json),
       .block = failed + R"(the answer names the claim "sub" more than once)"},
      {.name = "AnyClaimTwice",
       .answer = reply(200, R"({"sub":"demo","email":"a@x","email":"b@x"})", json),
       .block = failed + R"(the answer names the claim "email" more than once)"},
      {.name = "NestedNamesAreTheirObjectsOwn",
       .answer = reply(200, R"({"sub":"demo","a":{"x":1},"b":{"x":2}})", json),
       .block = "{\n  \"sub\": \"demo\",\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": {\n    "
                "\"x\": 2\n  }\n}"},
      {.name = "NoSub",
       .answer = reply(200, R"({"email":"d@example.org"})", json),
       .block = failed + R"(the answer carries no "sub" claim)"},
      {.name = "EmptySub",
       .answer = reply(200, R"({"sub":""})", json),
       .block = failed + R"(the answer's "sub" claim must be a non-empty string, got "")"},
      {.name = "NumberSub",
       .answer = reply(200, R"({"sub":5})", json),
       .block = failed + R"(the answer's "sub" claim must be a non-empty string, got number)"},
      {.name = "Unauthorized",
       .answer =
           reply(401, "token expired", {{"WWW-Authenticate", R"(Bearer error="invalid_token")"}}),
       .block =
           failed +
           R"(401 Unauthorized (WWW-Authenticate: Bearer error="invalid_token"): token expired)"},
      {.name = "ServerError",
       .answer = reply(503, "down"),
       .block = failed + "503 Service Unavailable: down"},
      {.name = "NotJSON",
       .answer = reply(200, "<html>hello</html>", {{"Content-Type", "text/html"}}),
       .block =
           failed +
           R"(expected Content-Type application/json or application/jwt, got "text/html": <html>hello</html>)"},
      {.name = "NoContentType",
       .answer = reply(200, R"({"sub":"demo"})"),
       .block =
           failed +
           R"(expected Content-Type application/json or application/jwt, got "": {"sub":"demo"})"},
      {.name = "Array",
       .answer = reply(200, R"([{"sub":"demo"}])", json),
       .block = failed + "the answer is a JSON array, not an object"},
      {.name = "Signed",
       .answer = reply(200, signer.sign(signedClaims), jwt),
       .block = "{\n  \"iss\": \"" + issuer +
                "\",\n  \"aud\": [\n    \"morvane\"\n  ],\n  \"sub\": \"demo\",\n  \"email\": "
                "\"d@example.org\"\n}"},
      {.name = "SignedBadly",
       .answer = reply(200, badlySigned, jwt),
       .block = failed + "failed to verify signature: failed to verify userinfo signature"},
      {.name = "SignedForAnotherClient",
       .answer = reply(200, signer.sign(R"({"aud":"other","sub":"demo"})"), jwt),
       .block = failed + R"(signed answer for another audience, expected "morvane" got "other")"},
      {.name = "SignedByAnotherIssuer",
       .answer = reply(200, signer.sign(R"({"iss":"https://evil.test","sub":"demo"})"), jwt),
       .block = failed + "signed answer issued by a different provider, expected \"" + issuer +
                "\" got \"https://evil.test\""},
      {.name = "SignedWithDifferentSub",
       .answer = reply(200, signer.sign(R"({"sub":"mallory"})"), jwt),
       .block =
           failed + R"(the answer's "sub" "mallory" differs from the ID token's "sub" "demo")"},
      {.name = "Unsigned",
       .answer = reply(200, "eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZW1vIn0.", jwt),
       .block =
           failed + R"(signed answer with unsupported algorithm, expected ["RS256"] got "none")"},
      {.name = "Encrypted",
       .answer = reply(200, "eyJhbGciOiJSU0EtT0FFUCJ9.a.b.c.d", jwt),
       .block =
           failed +
           "the answer is encrypted (a JWE of five parts); morvane holds no key to decrypt it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tokenBody =
        R"({"access_token":"a+t","refresh_token":"r1")" +
        (c.withIDToken ? R"(,"id_token":")" + idToken + "\"" : std::string()) + "}";
    Fixture f(
        "http://127.0.0.1:5555/callback", true, "http://127.0.0.1:5556/vesk/auth",
        [&](const client::Request& r) -> support::Result<client::Response> {
          if (r.url.ends_with("/keys")) {
            return reply(200, nlohmann::json{{"keys", {signer.publicJWK()}}}.dump(), json);
          }
          if (r.url == userInfoURL) return c.answer;
          return reply(200, tokenBody, json);
        },
        userInfoURL);
    server::Reply r;
    server::Request req =
        c.refresh ? request("POST", "", "refresh_token=r0")
                  : request("GET", "code=c&state=S1", {}, "morvane_state=S1; morvane_pkce=V1");
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(codeBlock(r.body, "UserInfo:"), c.block);
    // The block sits between the claims and the refresh token.
    const std::size_t claims = r.body.find("<p> Claims:"), userInfo = r.body.find("<p> UserInfo:"),
                      refresh = r.body.find("<p> Refresh Token:");
    EXPECT_LT(claims, userInfo);
    EXPECT_LT(userInfo, refresh);
    EXPECT_EQ(codeBlock(r.body, "Access Token:"), "a+t");
    // One GET, the access token as a Bearer credential and never in the URL.
    std::vector<client::Request> asked;
    for (const auto& sent : f.issuer->requests())
      if (sent.url.starts_with(userInfoURL)) asked.push_back(sent);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].url, userInfoURL);
    EXPECT_FALSE(asked[0].body.has_value());
    EXPECT_EQ(support::fieldValue(asked[0].headers, "Authorization"), "Bearer a+t");
  }
}

// A failed login asks nothing of UserInfo; an issuer without the endpoint gets
// no request and the page no block.
TEST(CallbackTest, UserInfoOnlyAfterASuccessfulLogin) {
  const std::string userInfoURL = "http://127.0.0.1:5556/vesk/userinfo";
  Fixture failing(
      "http://127.0.0.1:5555/callback", true, "http://127.0.0.1:5556/vesk/auth",
      [](const client::Request&) -> support::Result<client::Response> {
        return reply(200, R"({"access_token":"at","refresh_token":"r1"})",
                     {{"Content-Type", "application/json"}});
      },
      userInfoURL);
  server::Reply r;
  server::Request req = request("GET", "code=c&state=S1", {}, "morvane_state=S1; morvane_pkce=V1");
  failing.run(failing.a.handleCallback(r, req));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no id_token in token response\n");
  ASSERT_EQ(failing.issuer->requests().size(), 1u);  // the token request alone

  Fixture none([](const client::Request&) -> support::Result<client::Response> {
    return reply(200, R"({"access_token":"at","refresh_token":"r1"})",
                 {{"Content-Type", "application/json"}});
  });
  server::Reply page;
  server::Request refresh = request("POST", "", "refresh_token=r0");
  none.run(none.a.handleCallback(page, refresh));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(codeBlock(page.body, "UserInfo:"), std::nullopt);
  EXPECT_EQ(page.body.find("<p> UserInfo"), std::string::npos);
  EXPECT_EQ(none.issuer->requests().size(), 1u);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

using support::concat;

// The login page's "Extra parameters" go to the issuer after morvane's own, in
// their order, escaped as the others are; what they name they set in place of
// morvane's value, but never a parameter that carries the flow's security.
TEST(LoginTest, ExtraParameters) {
  struct Case {
    std::string name;
    std::string extra;      // the field's text
    std::string form = {};  // the form's other fields
    int status = 303;
    std::string tail = {};    // 303: what follows the nonce; 400: the body
    std::string absent = {};  // 303: what the query must not hold
    bool offlineAsScope = true;
  };
  const std::vector<Case> cases = [] {
    std::vector<Case> list = {
        {.name = "OrderAndEscaping",
         .extra = "login_hint=a%2Bb%40c.d&ui_locales=fr+en&claims=%7B%22id_token%22%3A%7B%7D%7D&"
                  "resource=https://api.test/&acr_values=urn:x&x",
         .tail = "&login_hint=a%2Bb%40c.d&ui_locales=fr+en&claims=%7B%22id_token%22%3A%7B%7D%7D&"
                 "resource=https%3A%2F%2Fapi.test%2F&acr_values=urn%3Ax&x="},
        {.name = "Empty", .extra = "", .form = "offline_access=yes", .tail = "&prompt=consent"},
        {.name = "EmptyPiecesSkipped", .extra = "&&max_age=5&", .tail = "&max_age=5"},
        {.name = "PromptReplacesConsent",
         .extra = "prompt=login",
         .form = "offline_access=yes",
         .tail = "&prompt=login",
         .absent = "prompt=consent"},
        {.name = "ConnectorReplaced",
         .extra = "connector_id=github",
         .form = "connector_id=ldap",
         .tail = "&connector_id=github",
         .absent = "connector_id=ldap"},
        {.name = "AccessTypeReplaced",
         .extra = "access_type=online",
         .form = "offline_access=yes",
         .tail = "&access_type=online",
         .absent = "access_type=offline",
         .offlineAsScope = false},
        // RFC 6749 section 3.1: a parameter is sent once; RFC 8707 lets a
        // client name several resources.
        {.name = "RepeatedRefused",
         .extra = "prompt=login&prompt=consent",
         .status = 400,
         .tail = "the parameter \"prompt\" is given more than once in \"Extra parameters\"; only "
                 "\"resource\" may be repeated\n"},
        {.name = "RepeatedOnceEscaped",
         .extra = "max_age=99999&max%5Fage=0",
         .status = 400,
         .tail = "the parameter \"max_age\" is given more than once in \"Extra parameters\"; "
                 "only \"resource\" may be repeated\n"},
        {.name = "ResourcesRepeated",
         .extra = "resource=https://a.test/&resource=https://b.test/",
         .tail = "&resource=https%3A%2F%2Fa.test%2F&resource=https%3A%2F%2Fb.test%2F"},
        {.name = "BadEscape",
         .extra = "login_hint=x&max_age=%zz",
         .status = 400,
         .tail = "invalid \"Extra parameters\": \"max_age=%zz\" holds a \"%\" that is not followed "
                 "by two hexadecimal digits\n"},
        {.name = "NoName",
         .extra = "=x",
         .status = 400,
         .tail = "invalid \"Extra parameters\": \"=x\" has no name\n"},
        {.name = "MaxAgeNotSeconds",
         .extra = "max_age=-1",
         .status = 400,
         .tail = "the parameter \"max_age\" must be a whole number of seconds, got \"-1\"\n"},
        {.name = "AtTheBound",
         .extra = "login_hint=" + std::string(kMaxExtraParams - 11, 'a'),
         .tail = "&login_hint=" + std::string(kMaxExtraParams - 11, 'a')},
        {.name = "PastTheBound",
         .extra = "login_hint=" + std::string(kMaxExtraParams - 10, 'a'),
         .status = 400,
         .tail = "\"Extra parameters\" holds 8193 bytes; at most 8192 are taken\n"},
        {.name = "ReservedNameEscaped",
         .extra = "sc%6Fpe=admin",
         .status = 400,
         .tail = "the parameter \"scope\" cannot be given in \"Extra parameters\": scopes go in "
                 "\"Extra scopes\", cross-client audiences in \"Authenticate for\"\n"},
    };
    const std::pair<std::string, std::string> reserved[] = {
        {"response_type", "morvane always asks for an authorization code"},
        {"client_id", "it is the --client-id flag"},
        {"redirect_uri", "it is the --redirect-uri flag"},
        {"scope", "scopes go in \"Extra scopes\", cross-client audiences in \"Authenticate for\""},
        {"state", "morvane makes a fresh one for every login"},
        {"nonce", "morvane makes a fresh one for every login"},
        {"code_challenge", "morvane makes a fresh one for every login"},
        {"code_challenge_method", "morvane always uses S256"},
        {"request", "a request object can carry its own redirect_uri, state and nonce"},
        {"request_uri", "a request object can carry its own redirect_uri, state and nonce"},
        {"response_mode",
         "the callback takes the response in its query, as the default mode sends it"},
    };
    for (const auto& [name, instead] : reserved) {
      list.push_back({.name = "Reserved_" + name,
                      .extra = "prompt=login&" + name + "=x",
                      .status = 400,
                      .tail = "the parameter \"" + name +
                              "\" cannot be given in \"Extra parameters\": " + instead + "\n"});
    }
    return list;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("http://127.0.0.1:5555/callback", c.offlineAsScope);
    server::Reply r;
    server::Request req = request(
        "POST", "",
        concat(c.form, c.form.empty() ? "" : "&", "extra_params=", support::queryEscape(c.extra)));
    req.path = "/login";
    f.a.handleLogin(r, req);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.tail);
      EXPECT_TRUE(setCookies(r).empty());
      EXPECT_EQ(support::fieldValue(r.headers, "Location"), "");
      continue;
    }
    const std::string query = queryOf(r);
    const Login login = loginOf(r);
    EXPECT_TRUE(query.ends_with("&nonce=" + nonceFor(login.verifier) + c.tail)) << query;
    if (!c.absent.empty()) {
      EXPECT_EQ(query.find(c.absent), std::string::npos) << query;
    }
    // A login that asks for max_age carries it in its state, which the
    // issuer echoes and the cookie holds: no cookie of its own to drop.
    const std::vector<std::string> expected = {
        "morvane_state=" + login.state + "; Path=/callback; Max-Age=600; HttpOnly; SameSite=Lax",
        "morvane_pkce=" + login.verifier + "; Path=/callback; Max-Age=600; HttpOnly; SameSite=Lax"};
    EXPECT_EQ(setCookies(r), expected);
    EXPECT_NE(query.find("&state=" + login.state + "&"), std::string::npos) << query;
    if (c.name == "EmptyPiecesSkipped") {
      EXPECT_TRUE(login.state.ends_with(".5")) << login.state;
      EXPECT_EQ(login.state.size(), 34u + 2);
    } else {
      EXPECT_EQ(login.state.size(), 34u) << login.state;
    }
  }
}

// Another site's page cannot start a login, by a form or by a link: either
// would replace the login in flight with one whose parameters it chose.
TEST(LoginTest, AnotherSitesLoginIsRefusedWhateverItsMethod) {
  struct Case {
    std::string method;
    support::NameValuePairs headers;
    int status;
    std::string body = {};  // 403: the refusal
  };
  const Case cases[] = {
      {"GET",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "403 Forbidden: cross-site GET refused: Sec-Fetch-Site is \"cross-site\"\n"},
      {"GET",
       {{"Origin", "http://evil.test"}, {"Host", "127.0.0.1:5555"}},
       403,
       "403 Forbidden: cross-origin GET refused: Origin \"http://evil.test\" is not "
       "\"http://127.0.0.1:5555\"\n"},
      {"GET", {{"Sec-Fetch-Site", "same-origin"}}, 303},
      {"GET", {{"Sec-Fetch-Site", "none"}}, 303},
      {"GET", {}, 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers.front().second));
    Fixture f;
    server::Reply r;
    server::Request req = request(c.method, "extra_params=prompt%3Dnone");
    req.path = "/login";
    req.headers.insert(req.headers.end(), c.headers.begin(), c.headers.end());
    f.a.handleLogin(r, req);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(setCookies(r).empty());
      EXPECT_EQ(support::fieldValue(r.headers, "Location"), "");
    } else {
      EXPECT_TRUE(queryOf(r).ends_with("&prompt=none")) << queryOf(r);
    }
  }
}

// RFC 9207: the callback takes an authorization response only from the
// issuer it knows, before anything of it is used or sent.
TEST(CallbackTest, TheIssuerOfTheResponse) {
  const std::string both = "morvane_state=S1; morvane_pkce=V1";
  const std::string issuer = "http%3A%2F%2F127.0.0.1%3A5556%2Fvesk";
  const std::string noVerify =
      "failed to verify ID token: oidc: malformed jwt: oidc: malformed jwt payload: illegal base64 "
      "data at input byte 1\n";
  const std::string other =
      "the authorization response names another issuer: expected iss "
      "\"http://127.0.0.1:5556/vesk\" got ";
  const std::string none =
      "the issuer advertises \"authorization_response_iss_parameter_supported\", but the "
      "authorization response carries no \"iss\"; expected iss \"http://127.0.0.1:5556/vesk\"\n";
  struct Case {
    std::string name;
    std::optional<bool> advertised;
    std::string query;
    int status;
    std::string body;
    std::size_t tokenRequests;
  };
  const Case cases[] = {
      {"Equal", std::nullopt, "code=c&state=S1&iss=" + issuer, 500, noVerify, 1},
      {"EqualAdvertised", true, "code=c&state=S1&iss=" + issuer, 500, noVerify, 1},
      {"AbsentNotAdvertised", false, "code=c&state=S1", 500, noVerify, 1},
      {"AbsentUnsaid", std::nullopt, "code=c&state=S1", 500, noVerify, 1},
      {"AbsentAdvertised", true, "code=c&state=S1", 400, none, 0},
      {"Other", std::nullopt, "code=c&state=S1&iss=http%3A%2F%2Fevil.test%2Fvesk", 400,
       other + "\"http://evil.test/vesk\"\n", 0},
      {"TrailingSlash", true, "code=c&state=S1&iss=" + issuer + "%2F", 400,
       other + "\"http://127.0.0.1:5556/vesk/\"\n", 0},
      {"OtherCase", true, "code=c&state=S1&iss=HTTP%3A%2F%2F127.0.0.1%3A5556%2Fvesk", 400,
       other + "\"HTTP://127.0.0.1:5556/vesk\"\n", 0},
      {"Empty", false, "code=c&state=S1&iss=", 400, other + "\"\"\n", 0},
      {"ControlCharacter", true, "code=c&state=S1&iss=" + issuer + "%0D%0AX", 400,
       other + "\"http://127.0.0.1:5556/vesk\\r\\nX\"\n", 0},
      {"Long", true, "code=c&state=S1&iss=" + std::string(3000, 'i'), 400,
       other + "\"" + std::string(1024, 'i') + "\"... (3000 bytes)\n", 0},
      // A response parameter is given once (RFC 6749 section 3.1): two
      // issuers are refused, whichever comes first.
      {"TwoIssuersOursFirst", true, "code=c&state=S1&iss=" + issuer + "&iss=x", 400,
       "the authorization response carries \"iss\" more than once\n", 0},
      {"TwoIssuersOursLast", true, "code=c&state=S1&iss=x&iss=" + issuer, 400,
       "the authorization response carries \"iss\" more than once\n", 0},
      {"SameIssuerTwice", true, "code=c&state=S1&iss=" + issuer + "&iss=" + issuer, 400,
       "the authorization response carries \"iss\" more than once\n", 0},
      // An error response from another issuer is not shown as this one's.
      {"ErrorFromAnother", std::nullopt,
       "error=access_denied&error_description=no&iss=http%3A%2F%2Fevil.test", 400,
       other + "\"http://evil.test\"\n", 0},
      {"ErrorWithoutIssAdvertised", true, "error=access_denied&error_description=no", 400, none, 0},
      {"ErrorFromTheIssuer", true, "error=access_denied&error_description=no&iss=" + issuer, 400,
       "access_denied: no\n", 0},
  };
  for (const Case& c : cases) {
    Fixture f(testing_support::Discovery{.issParameterSupported = c.advertised}, tokenReply);
    server::Reply r;
    server::Request req = request("GET", c.query, {}, both);
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(f.issuer->requests().size(), c.tokenRequests) << c.name;
    // A refused response leaves the login's cookies for its real callback.
    if (c.status == 400) {
      EXPECT_TRUE(setCookies(r).empty()) << c.name;
    }
  }
}

const std::string kPAREndpoint = "http://127.0.0.1:5556/vesk/par";

support::Result<client::Response> pushedReply(const client::Request& r) {
  if (r.url != kPAREndpoint) return reply(500, "not the PAR endpoint");
  return reply(201, R"({"request_uri":"urn:ietf:params:oauth:request_uri:r-1","expires_in":90})",
               {{"Content-Type", "application/json"}});
}

server::Request loginRequest(std::string body) {
  server::Request req = request("POST", "", std::move(body));
  req.path = "/login";
  return req;
}

support::NameValuePairs sortedPairs(std::string_view query) {
  support::NameValuePairs pairs;
  support::parseQuery(query, pairs);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

// A pushed login sends what the authorization URL would have carried, and
// the browser gets client_id and request_uri alone, with the same cookies.
TEST(LoginTest, APushedRequestCarriesWhatTheURLWould) {
  Fixture f(testing_support::Discovery{.parEndpoint = kPAREndpoint}, pushedReply);
  const std::string form =
      "cross_client=web&extra_scopes=groups&connector_id=ldap&offline_access=yes&"
      "extra_params=resource%3Dhttps%3A%2F%2Fb%26resource%3Dhttps%3A%2F%2Fa%26login_hint%3Dme%26"
      "max_age%3D300";
  server::Reply plain;
  server::Request plainRequest = loginRequest(form);
  f.run(f.a.handleLoginPushing(plain, plainRequest));
  ASSERT_EQ(plain.status, 303);
  EXPECT_TRUE(f.issuer->requests().empty()) << "an unticked box pushes nothing";

  server::Reply pushed;
  server::Request pushedRequest = loginRequest(form + "&par=yes");
  f.run(f.a.handleLoginPushing(pushed, pushedRequest));
  ASSERT_EQ(pushed.status, 303) << pushed.body;
  EXPECT_EQ(support::fieldValue(pushed.headers, "Location"),
            "http://127.0.0.1:5556/vesk/auth?client_id=morvane&request_uri=urn%3Aietf%3Aparams%"
            "3Aoauth%3Arequest_uri%3Ar-1");
  const Login login = loginOf(pushed);
  ASSERT_FALSE(login.state.empty());
  ASSERT_FALSE(login.verifier.empty());
  EXPECT_TRUE(login.state.ends_with(".300")) << "max_age travels in the state as before";
  const auto cookies = setCookies(pushed);
  ASSERT_EQ(cookies.size(), 3u);
  // The push's status, for the issuer checks of the callback.
  EXPECT_TRUE(cookies[2].starts_with("morvane_push=201; Path=/callback; Max-Age=600;"))
      << cookies[2];
  EXPECT_EQ(cookies[0].substr(cookies[0].find(';')),
            setCookies(plain)[0].substr(setCookies(plain)[0].find(';')));

  const auto requests = f.issuer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kPAREndpoint);
  EXPECT_EQ(support::fieldValue(requests[0].headers, "Authorization"),
            "Basic bW9ydmFuZTpzM2NyZXQ=");
  // The plain URL's parameters, with the pushed login's own state, challenge
  // and nonce in place of the plain login's.
  support::NameValuePairs expected = sortedPairs(queryOf(plain));
  for (auto& [name, value] : expected) {
    if (name == "state") value = login.state;
    if (name == "code_challenge") value = oauth2::pkceChallenge(login.verifier);
    if (name == "nonce") value = nonceFor(login.verifier);
  }
  EXPECT_EQ(sortedPairs(*requests[0].body), expected);
  EXPECT_EQ(support::firstValue(expected, "connector_id"), "ldap");
  EXPECT_EQ(support::firstValue(expected, "prompt"), "consent");
}

TEST(LoginTest, WhenLoginsArePushed) {
  const std::string page = "<input type=\"checkbox\" name=\"par\" value=\"yes\"";
  struct Case {
    std::string name;
    std::string parEndpoint;
    std::optional<bool> required;
    std::string form;
    bool pushes;
    std::string box;  // how the page shows the box; empty: not at all
  };
  const Case cases[] = {
      {"NoEndpoint", "", std::nullopt, "par=yes", false, ""},
      {"NoEndpointRequired", "", true, "par=yes", false, ""},
      {"Unticked", kPAREndpoint, std::nullopt, "offline_access=yes", false, page + ">"},
      {"Ticked", kPAREndpoint, false, "par=yes", true, page + ">"},
      {"NotExactlyYes", kPAREndpoint, false, "par=on", false, page + ">"},
      // Required by the issuer: whatever the form says.
      {"Required", kPAREndpoint, true, "offline_access=yes", true,
       page + " checked disabled>\n        <span>the issuer requires it: every login is "
              "pushed</span>"},
  };
  for (const Case& c : cases) {
    Fixture f(testing_support::Discovery{.parEndpoint = c.parEndpoint, .requirePAR = c.required},
              pushedReply);
    // The page and the route as start-up chose them.
    server::Reply index;
    server::Request get = request("GET", "");
    f.a.handleIndex(index, get);
    const std::string body(index.bodyView());
    if (c.box.empty()) {
      EXPECT_EQ(body.find("name=\"par\""), std::string::npos) << c.name;
    } else {
      EXPECT_NE(body.find(c.box), std::string::npos) << c.name << body;
      EXPECT_NE(body.find("<label>Push the authorization request (PAR):</label>"),
                std::string::npos)
          << c.name;
      EXPECT_LT(body.find(c.box), body.find("value=\"Login\"")) << c.name;
    }
    const auto route = f.built.routes.match("/login", "").route;
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(static_cast<bool>(route->asyncHandler), !c.parEndpoint.empty()) << c.name;

    server::Reply r;
    server::Request req = loginRequest(c.form);
    if (route->asyncHandler) {
      f.run(route->asyncHandler(r, req));
    } else {
      route->handler(r, req);
    }
    ASSERT_EQ(r.status, 303) << c.name << r.body;
    EXPECT_EQ(f.issuer->requests().size(), c.pushes ? 1u : 0u) << c.name;
    EXPECT_EQ(queryOf(r).starts_with("client_id=morvane&request_uri="), c.pushes) << c.name;
  }
}

TEST(LoginTest, APushThatFailsStartsNoLogin) {
  struct Case {
    std::string name;
    ScriptedTransport::Script script;
    support::NameValuePairs headers;
    int status;
    std::string body;
    std::size_t pushes;
  };
  const std::string invalid =
      R"({"error":"invalid_request","error_description":"redirect_uri is not registered"})";
  const Case cases[] = {
      {"InvalidRequest",
       [&](const client::Request&) -> support::Result<client::Response> {
         return reply(400, invalid, {{"Content-Type", "application/json"}});
       },
       {},
       500,
       "failed to push authorization request: oauth2: cannot push authorization request: 400 Bad "
       "Request\nResponse: " +
           invalid +
           "\nfirst attempt, with HTTP Basic: oauth2: cannot push authorization request: 400 Bad "
           "Request\nResponse: " +
           invalid + "\n",
       2},
      {"NoRequestURI",
       [](const client::Request&) -> support::Result<client::Response> {
         return reply(200, R"({"expires_in":60})", {{"Content-Type", "application/json"}});
       },
       {},
       500,
       "failed to push authorization request: oauth2: cannot push authorization request: the "
       "answer holds no \"request_uri\" string\n",
       1},
      {"Unreachable",
       [](const client::Request&) -> support::Result<client::Response> {
         return support::fail("connection refused");
       },
       {},
       500,
       "failed to push authorization request: Post \"http://127.0.0.1:5556/vesk/par\": "
       "connection refused\n",
       1},
      // Another site's login is refused before anything is pushed.
      {"CrossSite",
       pushedReply,
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "403 Forbidden: cross-site POST refused: Sec-Fetch-Site is \"cross-site\"\n",
       0},
  };
  for (const Case& c : cases) {
    Fixture f(testing_support::Discovery{.parEndpoint = kPAREndpoint, .requirePAR = true},
              c.script);
    server::Reply r;
    server::Request req = loginRequest("offline_access=yes");
    req.headers.insert(req.headers.end(), c.headers.begin(), c.headers.end());
    f.run(f.a.handleLoginPushing(r, req));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(setCookies(r).empty()) << c.name;
    EXPECT_EQ(support::fieldValue(r.headers, "Location"), "") << c.name;
    EXPECT_EQ(f.issuer->requests().size(), c.pushes) << c.name;
  }
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A login that asked for max_age takes only an ID token whose auth_time is
// that recent (with the five minutes of clock leeway).
TEST(CallbackTest, MaxAgeHoldsAuthTime) {
  testing_support::TestSigner signer("RS256", "k1");
  const std::int64_t now = unixNow();
  const auto idToken = [&](std::string authTime) {
    return signer.sign(
        R"({"iss":"http://127.0.0.1:5556/vesk","aud":"morvane","sub":"demo","iat":)" +
        std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + R"(,"nonce":")" +
        nonceFor("V1") + "\"" + authTime + "}");
  };
  const std::string cleared = "morvane_max_age=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax";
  const std::string authenticated = "failed to verify ID token: oidc: the user authenticated at ";
  struct Case {
    std::string name;
    std::string authTime;   // the ID token's member, with its comma
    std::string state;      // in the cookie and, unless `queryState` says otherwise, the query
    std::string oldCookie;  // a max_age cookie as earlier versions set it
    int status;
    std::string error = {};  // the start of the body
    std::string queryState = {};
  };
  const std::string stale = ",\"auth_time\":" + std::to_string(now - 1000);
  const std::string staleError = authenticated + support::formatUnix(now - 1000, 0) +
                                 " (auth_time), more than max_age=600 seconds before now, ";
  const Case cases[] = {
      {"Fresh", ",\"auth_time\":" + std::to_string(now - 30), "S1.600", "", 200},
      {"ZeroWithinLeeway", ",\"auth_time\":" + std::to_string(now - 5), "S1.0", "", 200},
      {"Stale", stale, "S1.600", "", 500, staleError},
      {"Absent", "", "S1.600", "", 500,
       "failed to verify ID token: oidc: the login asked for max_age=600, but the id token "
       "carries no \"auth_time\" claim\n"},
      {"NoMaxAge", stale, "S1", "", 200},
      // What a cookie says is not what the login asked for: the state is.
      {"OldCookieRaised", stale, "S1.600", "S1.99999", 500, staleError},
      {"OldCookieWithoutMaxAgeInTheState", stale, "S1", "S1.0", 200},
      // Dropping the max_age from what the browser holds breaks the state check.
      {"DroppedFromTheCookie", stale, "S1", "", 400, "expected state \"S1\" got \"S1.600\"\n",
       "S1.600"},
      {"Malformed", stale, "S1.6x0", "", 400,
       "the state \"S1.6x0\" carries no max_age that reads as a number of seconds\n"},
      // A moment to come would pass any max_age.
      {"AuthTimeAhead", ",\"auth_time\":" + std::to_string(now + 10 * 366 * 86400), "S1.0", "", 500,
       authenticated + support::formatUnix(now + 10 * 366 * 86400, 0) +
           " (auth_time), later than now, "},
      {"AuthTimeHuge", ",\"auth_time\":1e300", "S1.0", "", 500, authenticated},
      {"AuthTimeWithinLeeway", ",\"auth_time\":" + std::to_string(now + 60), "S1.0", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = idToken(c.authTime);
    Fixture f([&](const client::Request& r) -> support::Result<client::Response> {
      if (r.url.ends_with("/keys")) {
        return reply(200, nlohmann::json{{"keys", {signer.publicJWK()}}}.dump(),
                     {{"Content-Type", "application/json"}});
      }
      return reply(200, R"({"access_token":"at","id_token":")" + token + "\"}",
                   {{"Content-Type", "application/json"}});
    });
    server::Reply r;
    const std::string queryState = c.queryState.empty() ? c.state : c.queryState;
    server::Request req =
        request("GET", "code=c&state=" + support::queryEscape(queryState), {},
                "morvane_state=" + c.state + "; morvane_pkce=V1" +
                    (c.oldCookie.empty() ? "" : "; morvane_max_age=" + c.oldCookie));
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.error)) << r.body;
    // An old cookie is spent with the login's others.
    if (c.status != 400) {
      const std::vector<std::string> cookies = setCookies(r);
      EXPECT_EQ(std::ranges::count(cookies, cleared), c.oldCookie.empty() ? 0 : 1);
    }
  }
}

// The token page reads a JWT access token's claims (saying it did not verify
// them), says when the access token expires, and ends with a form that logs
// out at the issuer when the issuer has an end-session endpoint.
// The logout state a token page put in its cookie, after checking the
// cookie's attributes: the login page's path, for an hour.
std::string logoutStateOf(const server::Reply& r) {
  std::string state;
  for (const std::string& cookie : setCookies(r)) {
    if (!cookie.starts_with("morvane_logout=")) continue;
    const std::size_t semi = cookie.find(';');
    state = cookie.substr(15, semi - 15);
    EXPECT_EQ(cookie.substr(semi), "; Path=/; Max-Age=3600; HttpOnly; SameSite=Lax");
  }
  return state;
}

TEST(CallbackTest, AccessTokenContentsAndLogout) {
  testing_support::TestSigner signer("RS256", "k1");
  const std::int64_t now = unixNow();
  const std::string idToken = signer.sign(
      R"({"iss":"http://127.0.0.1:5556/vesk","aud":"morvane","sub":"demo","iat":1,"exp":)" +
      std::to_string(now + 3600) + R"(,"nonce":")" + nonceFor("V1") + "\"}");
  const auto b64 = [](std::string_view text) {
    return support::encodeBase64(text, support::kBase64URL);
  };
  const std::string jwtAccessToken =
      b64(R"({"alg":"RS256","typ":"at+jwt"})") + "." +
      b64(R"({"aud":"https://api.test","scope":"api:read","roles":["a"]})") + ".c2ln";
  struct Case {
    std::string name;
    std::string accessToken;
    std::optional<std::string> claimsBlock;  // the access token's claims, unescaped
    bool refresh = false;                    // redeemed, and answered without an ID token
    std::string expiresIn = {};              // the answer's member, with its comma
  };
  const Case cases[] = {
      {.name = "JWT",
       .accessToken = jwtAccessToken,
       .claimsBlock = "{\n  \"aud\": \"https://api.test\",\n  \"scope\": \"api:read\",\n  "
                      "\"roles\": [\n    \"a\"\n  ]\n}",
       .expiresIn = R"(,"expires_in":3600)"},
      {.name = "JWTAfterRefreshWithoutIDToken",
       .accessToken = jwtAccessToken,
       .claimsBlock = "{\n  \"aud\": \"https://api.test\",\n  \"scope\": \"api:read\",\n  "
                      "\"roles\": [\n    \"a\"\n  ]\n}",
       .refresh = true},
      {.name = "Opaque",
       .accessToken = "2YotnFZFEjr1zCsicMWpAA",
       .expiresIn = R"(,"expires_in":"60")"},
      {.name = "PayloadNotJSON",
       .accessToken = b64(R"({"alg":"RS256"})") + "." + b64("not json") + ".c2ln"},
      {.name = "PayloadAnArray",
       .accessToken = b64(R"({"alg":"RS256"})") + "." + b64("[1]") + ".c2ln"},
      {.name = "HeaderNotJSON", .accessToken = b64("alg") + "." + b64("{}") + ".c2ln"},
      {.name = "ThreeDots", .accessToken = jwtAccessToken + ".x"},
      {.name = "PaddedPieces",
       .accessToken = b64(R"({"alg":"RS256"})") + "=." + b64("{}") + ".c2ln"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json accessToken = c.accessToken;
    const std::string body =
        R"({"access_token":)" + accessToken.dump() + R"(,"refresh_token":"r1")" + c.expiresIn +
        (c.refresh ? std::string() : R"(,"id_token":")" + idToken + "\"") + "}";
    Fixture f({.endSessionEndpoint = "http://127.0.0.1:5556/vesk/session/end?a=1&b=\"2\""},
              [&](const client::Request& r) -> support::Result<client::Response> {
                if (r.url.ends_with("/keys")) {
                  return reply(200, nlohmann::json{{"keys", {signer.publicJWK()}}}.dump(),
                               {{"Content-Type", "application/json"}});
                }
                return reply(200, body, {{"Content-Type", "application/json"}});
              });
    server::Reply r;
    server::Request req =
        c.refresh ? request("POST", "", "refresh_token=r0")
                  : request("GET", "code=c&state=S1", {}, "morvane_state=S1; morvane_pkce=V1");
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(codeBlock(r.body, "Access Token Claims (not verified):"), c.claimsBlock);
    if (c.claimsBlock) {
      // Right after the access token, before the ID token's claims.
      EXPECT_LT(r.body.find("<p> Access Token:"),
                r.body.find("<p> Access Token Claims (not verified):"));
      EXPECT_LT(r.body.find("<p> Access Token Claims (not verified):"), r.body.find("<p> Claims:"));
    }
    // Under the access token, when the answer said how long it lives.
    const std::size_t expires = r.body.find("</code></pre></p>\n    <p> Expires in ");
    if (c.expiresIn.empty()) {
      EXPECT_EQ(r.body.find("Expires in"), std::string::npos);
    } else {
      ASSERT_NE(expires, std::string::npos) << r.body;
      const std::string seconds = c.expiresIn.find("3600") != std::string::npos ? "3600" : "60";
      const std::size_t from = expires + std::string_view("</code></pre></p>\n    ").size();
      const std::string line = r.body.substr(from, r.body.find('\n', from) - from);
      // The moment is read after the answer arrived: it is the second now + seconds, or the next.
      const std::int64_t at = now + std::stoll(seconds);
      const auto shown = [&](std::int64_t at) {
        std::string time = support::formatUnix(at, 0, /*utc=*/true);
        time.replace(time.find(" +0000"), 6, "");
        return "<p> Expires in " + seconds + " seconds, at " + time + ".</p>";
      };
      EXPECT_TRUE(line == shown(at) || line == shown(at + 1)) << line;
    }
    // The logout forms, last: a POST with the ID token as a hint when there
    // is one, and a GET with the same fields after the endpoint's own query.
    const std::string state = logoutStateOf(r);
    ASSERT_EQ(state.size(), 34u);
    const std::string params =
        (c.refresh
             ? std::string()
             : "      <input type=\"hidden\" name=\"id_token_hint\" value=\"" + idToken + "\">\n") +
        "      <input type=\"hidden\" name=\"client_id\" value=\"morvane\">\n"
        "      <input type=\"hidden\" name=\"post_logout_redirect_uri\" "
        "value=\"http://127.0.0.1:5555/\">\n"
        "      <input type=\"hidden\" name=\"state\" value=\"" +
        state + "\">\n";
    const std::string forms =
        "    <form action=\"http://127.0.0.1:5556/vesk/session/end?a=1&amp;b=%222%22\" "
        "method=\"post\">\n" +
        params +
        "      <input type=\"submit\" value=\"Log out at the issuer\">\n"
        "    </form>\n"
        "    <form action=\"http://127.0.0.1:5556/vesk/session/end\" method=\"get\">\n"
        "      <input type=\"hidden\" name=\"a\" value=\"1\">\n"
        "      <input type=\"hidden\" name=\"b\" value=\"&#34;2&#34;\">\n" +
        params +
        "      <input type=\"submit\" value=\"Log out with GET\">\n"
        "    </form>\n  </body>\n</html>\n";
    EXPECT_TRUE(r.body.ends_with(forms)) << r.body;
  }
}

// An issuer without an end-session endpoint: no logout form.
TEST(CallbackTest, NoLogoutFormWithoutTheEndpoint) {
  Fixture f([](const client::Request&) -> support::Result<client::Response> {
    return reply(200, R"({"access_token":"at","refresh_token":"r1"})",
                 {{"Content-Type", "application/json"}});
  });
  server::Reply r;
  server::Request req = request("POST", "", "refresh_token=r0");
  f.run(f.a.handleCallback(r, req));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("Log out"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("Redeem refresh token\">\n    </form>\n  </body>\n</html>\n"));
}

// The claims of the DPoP proof a request carried, checked as a server checks it.
nlohmann::json proofOf(const client::Request& r, const jose::SigningKey& key) {
  auto claims = testing_support::dpopProofClaims(support::fieldValue(r.headers, "DPoP"), key);
  if (!claims) {
    ADD_FAILURE() << r.method << " " << r.url << ": " << claims.error().message();
    return nlohmann::json::object();
  }
  return std::move(*claims);
}

// A login that asks for DPoP gets its tokens bound to the key: every request
// for them carries a proof, the token page says what the issuer made of it,
// and UserInfo takes the bound token with a proof of its own.
TEST(CallbackTest, DPoPBindsTheTokens) {
  testing_support::TestSigner signer("RS256", "k1");
  const std::string issuer = "http://127.0.0.1:5556/vesk";
  const std::string idToken =
      signer.sign(R"({"iss":")" + issuer + R"(","aud":"morvane","sub":"demo","iat":1700000000,)" +
                  R"("exp":)" + std::to_string(unixNow() + 3600) + R"(,"auth_time":)" +
                  std::to_string(unixNow()) + R"(,"nonce":")" + nonceFor("V1") + "\"}");
  const support::NameValuePairs json = {{"Content-Type", "application/json"}};
  // RFC 9449 section 4.2: the access token's SHA-256, base64url.
  const std::string ath = support::encodeBase64(*jose::sha256("a+t"), support::kBase64URL);
  struct Case {
    std::string name;
    std::string tokenType;
    server::Request request;
    bool proofs;       // the grant and UserInfo carry proofs
    std::string line;  // the token type's line; empty: none
  };
  const std::string bound = "Token type: DPoP, bound to key ";
  const Case cases[] = {
      {"Code", "DPoP",
       request("GET", "code=c&state=S1.dpop", {}, "morvane_state=S1.dpop; morvane_pkce=V1"), true,
       bound},
      {"CaseOfTheType", "dpop",
       request("GET", "code=c&state=S1.300.dpop", {}, "morvane_state=S1.300.dpop; morvane_pkce=V1"),
       true, bound},
      {"BearerAnswered", "Bearer",
       request("GET", "code=c&state=S1.dpop", {}, "morvane_state=S1.dpop; morvane_pkce=V1"), true,
       "Token type: \"Bearer\"; the provider did not bind the token to the key, although the "
       "login asked for DPoP: it is used as a bearer token"},
      {"Refresh", "DPoP", request("POST", "", "refresh_token=r0&dpop=yes"), true, bound},
      {"PlainLogin", "Bearer",
       request("GET", "code=c&state=S1", {}, "morvane_state=S1; morvane_pkce=V1"), false, ""},
      {"PlainRefresh", "Bearer", request("POST", "", "refresh_token=r0"), false, ""},
  };
  int port = 5600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nonces are the process's, kept per origin: an origin of its own
    // for each case.
    const std::string userInfoURL = "http://127.0.0.1:" + std::to_string(++port) + "/userinfo";
    const std::string tokenBody = R"({"access_token":"a+t","refresh_token":"r1","token_type":")" +
                                  c.tokenType + R"(","id_token":")" + idToken + "\"}";
    int userInfoCalls = 0;
    Fixture f(testing_support::Discovery{.userInfoEndpoint = userInfoURL, .dpopAlgs = {"ES256"}},
              [&](const client::Request& r) -> support::Result<client::Response> {
                if (r.url.ends_with("/keys")) {
                  return reply(200, nlohmann::json{{"keys", {signer.publicJWK()}}}.dump(), json);
                }
                if (r.url == userInfoURL) {
                  // A bound token's first UserInfo request is asked for a nonce.
                  if (c.proofs && c.tokenType != "Bearer" && ++userInfoCalls == 1) {
                    return reply(401, "",
                                 {{"WWW-Authenticate", R"(DPoP error="use_dpop_nonce")"},
                                  {"DPoP-Nonce", "u-1"}});
                  }
                  return reply(200, R"({"sub":"demo"})", json);
                }
                return reply(200, tokenBody, json);
              });
    ASSERT_NE(f.a.dpopKey, nullptr);
    const jose::SigningKey& key = *f.a.dpopKey;
    server::Reply r;
    server::Request req = c.request;
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string page = r.body;
    if (c.line.empty()) {
      EXPECT_EQ(page.find("Token type:"), std::string::npos);
      EXPECT_EQ(page.find("name=\"dpop\""), std::string::npos);
    } else {
      const std::string line = c.line == bound ? bound + key.thumbprint() : c.line;
      std::string escaped;
      support::appendTemplateEscaped(escaped, line);
      EXPECT_NE(page.find("<p> " + escaped + "</p>"), std::string::npos) << page;
      // The refresh form asks for DPoP again.
      EXPECT_NE(page.find("<input type=\"hidden\" name=\"dpop\" value=\"yes\">"),
                std::string::npos);
    }
    EXPECT_EQ(codeBlock(page, "UserInfo:"), "{\n  \"sub\": \"demo\"\n}");
    const bool keyBound = c.proofs && c.tokenType != "Bearer";
    std::size_t userInfoRequests = 0;
    for (const client::Request& sent : f.issuer->requests()) {
      if (sent.url.ends_with("/keys")) continue;
      const bool toUserInfo = sent.url == userInfoURL;
      const bool proof = !support::fieldValue(sent.headers, "DPoP").empty();
      EXPECT_EQ(proof, toUserInfo ? keyBound : c.proofs) << sent.url;
      if (!proof) continue;
      const nlohmann::json claims = proofOf(sent, key);
      EXPECT_EQ(claims["htm"], sent.method);
      EXPECT_EQ(claims["htu"], sent.url);
      if (toUserInfo) {
        ++userInfoRequests;
        EXPECT_EQ(support::fieldValue(sent.headers, "Authorization"), "DPoP a+t");
        EXPECT_EQ(claims["ath"], ath);
        // The second carries the nonce the first was refused for.
        EXPECT_EQ(claims.value("nonce", ""), userInfoRequests == 2 ? "u-1" : "");
      } else {
        EXPECT_FALSE(claims.contains("ath"));
      }
    }
    EXPECT_EQ(userInfoRequests, keyBound ? 2u : 0u);
  }
}

// Without ES256 among the issuer's DPoP algorithms nothing of DPoP is offered:
// no box, no mark in the state, and a state that carries one is refused.
TEST(LoginTest, DPoPOnlyWhereTheIssuerTakesES256) {
  for (const std::vector<std::string>& algs :
       {std::vector<std::string>{}, std::vector<std::string>{"EdDSA", "ES384"},
        std::vector<std::string>{"ES256"}}) {
    const bool offered = !algs.empty() && algs.front() == "ES256";
    SCOPED_TRACE(offered ? "offered" : "not offered");
    Fixture f(testing_support::Discovery{.dpopAlgs = algs}, pushedReply);
    EXPECT_EQ(f.a.dpopKey != nullptr, offered);
    server::Reply index;
    server::Request get = request("GET", "");
    f.a.handleIndex(index, get);
    const std::string_view page = index.bodyView();
    EXPECT_EQ(page.find("<label>Bind the tokens to a key (DPoP):</label>\n        <input "
                        "type=\"checkbox\" name=\"dpop\" value=\"yes\">") != std::string::npos,
              offered);
    for (const std::string form :
         {"dpop=yes", "dpop=on", "", "dpop=yes&extra_params=max_age%3D60"}) {
      server::Reply r;
      server::Request req = loginRequest(form);
      f.a.handleLogin(r, req);
      ASSERT_EQ(r.status, 303);
      const std::string state = loginOf(r).state;
      const bool marked = offered && form.starts_with("dpop=yes");
      EXPECT_EQ(state.ends_with(".dpop"), marked) << form << " " << state;
      EXPECT_EQ(state.find(".60") != std::string::npos, form.ends_with("60")) << state;
    }
    server::Reply r;
    server::Request req =
        request("GET", "code=c&state=S1.dpop", {}, "morvane_state=S1.dpop; morvane_pkce=V1");
    f.run(f.a.handleCallback(r, req));
    if (!offered) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body,
                "the state \"S1.dpop\" carries no max_age that reads as a number of seconds\n");
    }
  }
}

// A pushed DPoP login binds its code to the key with a proof on the push.
TEST(LoginTest, APushedDPoPLoginProvesTheKey) {
  Fixture f(testing_support::Discovery{.parEndpoint = kPAREndpoint, .dpopAlgs = {"ES256"}},
            pushedReply);
  server::Reply r;
  server::Request req = loginRequest("par=yes&dpop=yes");
  f.run(f.a.handleLoginPushing(r, req));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_TRUE(loginOf(r).state.ends_with(".dpop"));
  const auto requests = f.issuer->requests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json claims = proofOf(requests[0], *f.a.dpopKey);
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], kPAREndpoint);
}

// The token page's forms about a token: an issuer with both endpoints, whose
// token endpoint answers with a refresh token.
constexpr std::string_view kIntrospectionURL = "http://127.0.0.1:5556/vesk/token/introspection";
constexpr std::string_view kRevocationURL = "http://127.0.0.1:5556/vesk/token/revocation";

testing_support::Discovery withTokenEndpoints(bool introspection = true, bool revocation = true) {
  return {.introspectionEndpoint = introspection ? std::string(kIntrospectionURL) : "",
          .revocationEndpoint = revocation ? std::string(kRevocationURL) : ""};
}

// The form of one token with the buttons the issuer's endpoints allow.
std::string tokenForm(std::string_view token, std::string_view hint, bool introspect, bool revoke,
                      bool dpop = false) {
  const std::string what = hint == "access_token" ? "access token" : "refresh token";
  std::string form =
      "    <form action=\"http://127.0.0.1:5555/callback\" method=\"post\">\n"
      "      <input type=\"hidden\" name=\"token\" value=\"" +
      std::string(token) +
      "\">\n"
      "      <input type=\"hidden\" name=\"token_type_hint\" value=\"" +
      std::string(hint) + "\">\n";
  if (dpop) form += "      <input type=\"hidden\" name=\"dpop\" value=\"yes\">\n";
  if (introspect) {
    form += "      <button type=\"submit\" name=\"token_action\" value=\"introspect\">Introspect " +
            what + "</button>\n";
  }
  if (revoke) {
    form += "      <button type=\"submit\" name=\"token_action\" value=\"revoke\">Revoke " + what +
            "</button>\n";
  }
  return form + "    </form>\n";
}

// Each token the page shows gets a form under it, with a button for each
// endpoint the issuer has; none without either.
TEST(TokenActionTest, FormsOnTheTokenPage) {
  struct Case {
    std::string name;
    bool introspection, revocation;
  };
  const Case cases[] = {{"Both", true, true},
                        {"IntrospectionOnly", true, false},
                        {"RevocationOnly", false, true},
                        {"Neither", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(withTokenEndpoints(c.introspection, c.revocation),
              [](const client::Request&) -> support::Result<client::Response> {
                return reply(200, R"({"access_token":"a\"t","refresh_token":"r<1"})",
                             {{"Content-Type", "application/json"}});
              });
    server::Reply r;
    server::Request req = request("POST", "", "refresh_token=r0");
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string accessForm =
        tokenForm("a&#34;t", "access_token", c.introspection, c.revocation);
    const std::string refreshForm =
        tokenForm("r&lt;1", "refresh_token", c.introspection, c.revocation);
    if (!c.introspection && !c.revocation) {
      EXPECT_EQ(r.body.find("token_action"), std::string::npos);
      continue;
    }
    // The access token's after its block, the refresh token's after the refresh form.
    EXPECT_NE(r.body.find("<pre><code>a&#34;t</code></pre></p>\n" + accessForm + "    <p> Claims:"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("Redeem refresh token\">\n    </form>\n" + refreshForm),
              std::string::npos)
        << r.body;
  }
}

// What the page makes of the issuer's answer to an introspection, and what
// the issuer received: the token in the body with its kind, the client's
// credentials, nothing in the URL.
TEST(TokenActionTest, Introspection) {
  const std::int64_t now = unixNow();
  const std::string exp = std::to_string(now + 600);
  const std::string accessForm = "token=at-1&token_type_hint=access_token&token_action=introspect";
  const std::string jwt = support::encodeBase64(R"({"alg":"RS256"})", support::kBase64URL) + "." +
                          support::encodeBase64(R"({"sub":"demo"})", support::kBase64URL) + ".c2ln";
  struct Case {
    std::string name;
    std::string form;  // what the token page's form posts
    int status;        // the issuer's answer
    std::string answer;
    int pageStatus;
    std::optional<std::string> block = {};  // the page's Introspection block, unescaped
    std::string text = {};                  // the verdict line, or how the error begins
    std::string sentBody = "token=at-1&token_type_hint=access_token";
  };
  const Case cases[] = {
      {.name = "ActiveWithClaims",
       .form = accessForm,
       .status = 200,
       .answer =
           R"({"active":true,"scope":"openid email","client_id":"morvane","sub":"demo","aud":["a","b"],"exp":)" +
           exp + "}",
       .pageStatus = 200,
       .block = "{\n  \"active\": true,\n  \"scope\": \"openid email\",\n  \"client_id\": "
                "\"morvane\",\n  \"sub\": \"demo\",\n  \"aud\": [\n    \"a\",\n    \"b\"\n  ],\n"
                "  \"exp\": " +
                exp + "\n}",
       .text = "The provider says this token is active. Expires in "},
      {.name = "NotActive",
       .form = accessForm,
       .status = 200,
       .answer = R"({"active":false})",
       .pageStatus = 200,
       .block = "{\n  \"active\": false\n}",
       .text = "The provider says this token is not active."},
      {.name = "JWTAccessTokenWithoutExpiry",
       .form = "token=" + jwt + "&token_type_hint=access_token&token_action=introspect",
       .status = 200,
       .answer = R"({"active":true,"token_type":"Bearer"})",
       .pageStatus = 200,
       .block = "{\n  \"active\": true,\n  \"token_type\": \"Bearer\"\n}",
       .text = "The provider says this token is active.",
       .sentBody = "token=" + jwt + "&token_type_hint=access_token"},
      {.name = "ActiveAfterItsExpiry",
       .form = "token=rt-1&token_type_hint=refresh_token&token_action=introspect",
       .status = 200,
       .answer = R"({"active":true,"exp":1700000000})",
       .pageStatus = 200,
       .block = "{\n  \"active\": true,\n  \"exp\": 1700000000\n}",
       .text = "The provider says this token is active. Its expiry, 2023-11-14 22:13:20 UTC, has "
               "passed.",
       .sentBody = "token=rt-1&token_type_hint=refresh_token"},
      {.name = "NoHint",
       .form = "token=at-1&token_action=introspect",
       .status = 200,
       .answer = R"({"active":false})",
       .pageStatus = 200,
       .block = "{\n  \"active\": false\n}",
       .text = "The provider says this token is not active.",
       .sentBody = "token=at-1"},
      {.name = "NotJSON",
       .form = accessForm,
       .status = 200,
       .answer = "<html>no</html>",
       .pageStatus = 500,
       .text = "failed to introspect token: oauth2: cannot introspect token: "},
      {.name = "AnArray",
       .form = accessForm,
       .status = 200,
       .answer = R"([{"active":true}])",
       .pageStatus = 500,
       .text = "failed to introspect token: oauth2: cannot introspect token: the answer is a JSON "
               "array, not an object: "},
      {.name = "NoActive",
       .form = accessForm,
       .status = 200,
       .answer = R"({"sub":"demo"})",
       .pageStatus = 500,
       .text = "failed to introspect token: oauth2: cannot introspect token: the answer has no "
               "boolean \"active\": {\"sub\":\"demo\"}"},
      {.name = "ActiveAString",
       .form = accessForm,
       .status = 200,
       .answer = R"({"active":"true"})",
       .pageStatus = 500,
       .text = "failed to introspect token: oauth2: cannot introspect token: the answer has no "
               "boolean \"active\": "},
      {.name = "InvalidClient",
       .form = accessForm,
       .status = 401,
       .answer = R"({"error":"invalid_client","error_description":"client authentication failed"})",
       .pageStatus = 500,
       .text = "failed to introspect token: oauth2: cannot introspect token: 401 Unauthorized\n"
               "Response: {\"error\":\"invalid_client\",\"error_description\":\"client "
               "authentication failed\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(withTokenEndpoints(), [&](const client::Request&) {
      return support::Result<client::Response>(
          reply(c.status, c.answer, {{"Content-Type", "application/json"}}));
    });
    server::Reply r;
    server::Request req = request("POST", "", c.form);
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, c.pageStatus) << r.body;
    const auto sent = f.issuer->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, kIntrospectionURL);
    EXPECT_EQ(*sent[0].body, c.sentBody);
    EXPECT_EQ(support::fieldValue(sent[0].headers, "Authorization"), "Basic bW9ydmFuZTpzM2NyZXQ=");
    // A refusal (4xx) is tried again with the credentials in the body, as
    // for the token endpoint; nothing else is.
    EXPECT_EQ(sent.size(), c.status == 401 ? 2u : 1u);
    if (c.pageStatus != 200) {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
      continue;
    }
    EXPECT_EQ(codeBlock(r.body, "Introspection:"), c.block);
    const std::size_t line = r.body.find("</code></pre></p>\n    <p> ");
    ASSERT_NE(line, std::string::npos) << r.body;
    const std::size_t from = line + std::string_view("</code></pre></p>\n    <p> ").size();
    const std::string verdict = r.body.substr(from, r.body.find("</p>\n", from) - from);
    EXPECT_TRUE(verdict.starts_with(c.text)) << verdict;
    if (c.name == "ActiveWithClaims") {
      // Read a moment after the answer: 600 seconds to go, or 599.
      const std::string at = ", at " + support::formatUnixUTC(now + 600) + ".";
      EXPECT_TRUE(verdict == c.text + "600 seconds" + at || verdict == c.text + "599 seconds" + at)
          << verdict;
    } else {
      EXPECT_EQ(verdict, c.text);
    }
    // The token's forms again, then the way back; never cached.
    const std::string token = c.sentBody.substr(6, c.sentBody.find('&') - 6);
    const std::string hint =
        c.sentBody.find("refresh_token") != std::string::npos ? "refresh_token" : "access_token";
    if (c.name != "NoHint") {
      EXPECT_NE(r.body.find(tokenForm(token, hint, true, true)), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.body.find("Redeem refresh token") != std::string::npos, hint == "refresh_token");
    EXPECT_TRUE(
        r.body.ends_with("    <p><a href=\"/\">Back to the login page</a></p>\n  "
                         "</body>\n</html>\n"));
    EXPECT_EQ(support::fieldValue(r.headers, "Cache-Control"), "no-store");
  }
}

TEST(TokenActionTest, Revocation) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    int pageStatus;
    std::string text;  // the verdict, or how the error begins
  };
  const Case cases[] = {
      {"Accepted", 200, "", 200,
       "The provider accepted the revocation (200). It answers so for a token it does not know "
       "too: this does not prove that the token existed."},
      {"UnsupportedTokenType", 400, R"({"error":"unsupported_token_type"})", 500,
       "failed to revoke token: oauth2: cannot revoke token: 400 Bad Request\nResponse: "
       "{\"error\":\"unsupported_token_type\"}"},
      {"Unavailable", 503, "busy", 500,
       "failed to revoke token: oauth2: cannot revoke token: 503 Service Unavailable\nResponse: "
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(withTokenEndpoints(), [&](const client::Request&) {
      return support::Result<client::Response>(reply(c.status, c.answer));
    });
    server::Reply r;
    server::Request req =
        request("POST", "", "token=rt-1&token_type_hint=refresh_token&token_action=revoke");
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, c.pageStatus) << r.body;
    const auto sent = f.issuer->requests();
    ASSERT_EQ(sent.size(), c.status == 400 ? 2u : 1u);
    EXPECT_EQ(sent[0].url, kRevocationURL);
    EXPECT_EQ(*sent[0].body, "token=rt-1&token_type_hint=refresh_token");
    EXPECT_EQ(support::fieldValue(sent[0].headers, "Authorization"), "Basic bW9ydmFuZTpzM2NyZXQ=");
    if (c.status == 400) {
      EXPECT_EQ(*sent[1].body,
                "client_id=morvane&client_secret=s3cret&token=rt-1&token_type_hint=refresh_token");
    }
    if (c.pageStatus != 200) {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
      continue;
    }
    EXPECT_EQ(codeBlock(r.body, "Introspection:"), std::nullopt);
    EXPECT_NE(r.body.find("<p> " + c.text + "</p>\n"), std::string::npos) << r.body;
    // A refresh token's page has the refresh form and the token's form again.
    EXPECT_NE(r.body.find("Redeem refresh token\">\n    </form>\n" +
                          tokenForm("rt-1", "refresh_token", true, true)),
              std::string::npos)
        << r.body;
  }
}

// Forms that cannot be sent on are refused before the issuer hears of them.
TEST(TokenActionTest, Refusals) {
  struct Case {
    std::string name;
    std::string form;
    std::string message;  // how the 400's text begins
    bool endpoints = true;
  };
  const Case cases[] = {
      {"UnknownAction", "token=t&token_action=delete",
       "token_action in request must be \"introspect\" or \"revoke\", got \"delete\""},
      {"NoToken", "token_action=introspect&token_type_hint=access_token",
       "no token in request: map["},
      {"OtherHint", "token=t&token_type_hint=id_token&token_action=revoke",
       "token_type_hint in request must be \"access_token\" or \"refresh_token\", got "
       "\"id_token\""},
      {"LongToken", "token_action=introspect&token=" + std::string(16385, 'x'),
       "token in request is 16385 bytes long; at most 16384 are taken"},
      {"NoIntrospectionEndpoint", "token=t&token_action=introspect",
       "the issuer has no introspection_endpoint: it cannot be asked to introspect a token", false},
      {"NoRevocationEndpoint", "token=t&token_action=revoke",
       "the issuer has no revocation_endpoint: it cannot be asked to revoke a token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(withTokenEndpoints(c.endpoints, c.endpoints), tokenReply);
    server::Reply r;
    server::Request req = request("POST", "", c.form);
    f.run(f.a.handleCallback(r, req));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(c.message)) << r.body;
    EXPECT_TRUE(f.issuer->requests().empty());
  }
}

// The logout's state leaves with the logout forms and comes back with the
// browser to the login page, which says whether it is the one this browser sent.
TEST(LogoutTest, TheStateComesBack) {
  Fixture f(
      testing_support::Discovery{.endSessionEndpoint = "http://127.0.0.1:5556/vesk/session/end"},
      [](const client::Request&) -> support::Result<client::Response> {
        return reply(200, R"({"access_token":"at"})", {{"Content-Type", "application/json"}});
      });
  // Every token page makes a fresh state, which both forms send.
  std::vector<std::string> states;
  for (int i = 0; i < 2; ++i) {
    server::Reply r;
    server::Request req = request("POST", "", "refresh_token=r0");
    f.run(f.a.handleCallback(r, req));
    ASSERT_EQ(r.status, 200) << r.body;
    states.push_back(logoutStateOf(r));
    const std::string field =
        "<input type=\"hidden\" name=\"state\" value=\"" + states.back() + "\">";
    const std::size_t post = r.body.find(field);
    ASSERT_NE(post, std::string::npos);
    EXPECT_NE(r.body.find(field, post + 1), std::string::npos) << "the GET form sends it too";
  }
  EXPECT_NE(states[0], states[1]);
  const std::string& state = states[1];

  server::Reply plain;
  renderIndex(plain, f.a.indexPage);
  const std::string megabyte(1 << 20, 's');
  struct Case {
    std::string name;
    std::string method, path, query, cookie;
    std::string line;  // above the form; empty: the page as always
    bool cleared = false;
  };
  const Case cases[] = {
      {"TheStateSent", "GET", "/", "state=" + state, "morvane_logout=" + state,
       "Logged out at the issuer.", true},
      {"AnotherState", "GET", "/", "state=" + states[0], "morvane_logout=" + state,
       "The issuer&#39;s logout answer carried state &#34;" + states[0] +
           "&#34;, which this browser did not send."},
      {"NoCookie", "GET", "/", "state=" + state, "",
       "The issuer&#39;s logout answer carried state &#34;" + state +
           "&#34;, which this browser did not send."},
      {"HTML", "GET", "/", "state=%3Cscript%3Ex%3C%2Fscript%3E", "morvane_logout=" + state,
       "The issuer&#39;s logout answer carried state &#34;&lt;script&gt;x&lt;/script&gt;&#34;, "
       "which this browser did not send."},
      {"AMegabyte", "GET", "/", "state=" + megabyte, "morvane_logout=" + state,
       "The issuer&#39;s logout answer carried state &#34;" + std::string(1024, 's') +
           "&#34;... (1048576 bytes), which this browser did not send."},
      {"NoState", "GET", "/", "", "morvane_logout=" + state, ""},
      {"EmptyState", "GET", "/", "state=", "morvane_logout=" + state, ""},
      {"APost", "POST", "/", "state=" + state, "morvane_logout=" + state, ""},
      {"AnotherPath", "GET", "/other", "state=" + state, "morvane_logout=" + state, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request req = request(c.method, c.query, {}, c.cookie);
    req.path = c.path;
    server::Reply r;
    f.a.handleIndex(r, req);
    EXPECT_EQ(r.status, 200);
    if (c.line.empty()) {
      EXPECT_EQ(r.bodyView(), plain.bodyView());
      EXPECT_TRUE(setCookies(r).empty());
      continue;
    }
    std::string expected(plain.bodyView());
    expected.insert(expected.find("    <form action=\"/login\""), "    <p>" + c.line + "</p>\n");
    EXPECT_EQ(r.bodyView(), expected);
    EXPECT_EQ(setCookies(r),
              c.cleared ? std::vector<std::string>{"morvane_logout=; Path=/; Max-Age=0; HttpOnly; "
                                                   "SameSite=Lax"}
                        : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace morvane
