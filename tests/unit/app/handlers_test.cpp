#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "support/url.hpp"
#include "testing/app_fixture.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/scripted_transport.hpp"

namespace morvane {
namespace {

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
  const std::string location(server::fieldValue(r.headers, "Location"));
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
    EXPECT_TRUE(std::string(server::fieldValue(r.headers, "Location"))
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
  EXPECT_TRUE(std::string(server::fieldValue(r.headers, "Location"))
                  .starts_with("https://issuer.test/auth?tenant=x&client_id=morvane&"));

  Fixture empty("http://127.0.0.1:5555/callback", true, "");
  server::Reply e;
  empty.a.handleLogin(e, req);
  EXPECT_TRUE(
      std::string(server::fieldValue(e.headers, "Location")).starts_with("/?client_id=morvane&"));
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
      EXPECT_EQ(server::fieldValue(r.headers, "Content-Type"), "text/plain; charset=utf-8")
          << c.name;
      EXPECT_EQ(server::fieldValue(r.headers, "Set-Cookie"), "") << c.name;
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
  EXPECT_EQ(client::headerValue(sent.headers, "Authorization"), "Basic bW9ydmFuZTpzM2NyZXQ=");
  EXPECT_EQ(setCookies(r),
            (std::vector<std::string>{
                "morvane_state=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax",
                "morvane_pkce=; Path=/callback; Max-Age=0; HttpOnly; SameSite=Lax"}));
}

TEST(CallbackTest, GrantFailuresAre500WithBothAttemptsErrors) {
  Fixture f([](const client::Request& r) -> support::Result<client::Response> {
    if (!client::headerValue(r.headers, "Authorization").empty())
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
    EXPECT_EQ(server::fieldValue(r.headers, "Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(server::fieldValue(r.headers, "Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(server::fieldValue(r.headers, "X-Frame-Options"), "DENY") << c.name;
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
    EXPECT_EQ(server::fieldValue(r.headers, "Content-Type"), "text/html; charset=utf-8");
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

// The text of the page's code block labelled `label`, its escapes undone;
// nullopt when the page has no such block.
std::optional<std::string> codeBlock(const std::string& page, std::string_view label) {
  const std::string open = "<p> " + std::string(label) + " <pre><code>";
  const std::size_t start = page.find(open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  std::string text = page.substr(from, page.find("</code></pre></p>", from) - from);
  for (const auto& [entity, c] :
       std::initializer_list<std::pair<std::string_view, char>>{{"&#34;", '"'},
                                                                {"&#39;", '\''},
                                                                {"&#43;", '+'},
                                                                {"&lt;", '<'},
                                                                {"&gt;", '>'},
                                                                {"&amp;", '&'}}) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
      text.replace(at, entity.size(), 1, c);
  }
  return text;
}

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
    EXPECT_EQ(client::headerValue(asked[0].headers, "Authorization"), "Bearer a+t");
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
  EXPECT_EQ(page.body.find("UserInfo"), std::string::npos);
  EXPECT_EQ(none.issuer->requests().size(), 1u);
}

}  // namespace
}  // namespace morvane
