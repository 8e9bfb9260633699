// Start-up of the built binary against a fake issuer: discovery, its failures
// and the choice of client, as the user sees them on standard error.
#include <gtest/gtest.h>

#include <thread>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "support/url.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/process.hpp"
#include "testing/test_pki.hpp"

namespace morvane {
namespace {

using testing_support::FakeIssuer;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::runProcess;

std::string discoveryDocument(const std::string& issuer, const std::string& extra = "") {
  return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
         R"(/auth","token_endpoint":")" + issuer + R"(/token","jwks_uri":")" + issuer +
         R"(/keys")" + extra + "}";
}

// The "error: ..." line that ends every failure report.
std::string lastError(const testing_support::ProcessResult& r) {
  const std::size_t at = r.err.rfind("\nerror: ");
  if (at == std::string::npos) return "<no error line>";
  std::string line = r.err.substr(at + 8);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

testing_support::ProcessResult morvane(std::vector<std::string> args,
                                       std::vector<std::string> env = {}) {
  return runProcess(MORVANE_BINARY, args, 30, env);
}

TEST(StartupProcessTest, DiscoveryURLForms) {
  FakeIssuer issuer;
  issuer.onAny([](const RecordedRequest&) { return Reply{.status = 404, .body = "nope"}; });
  struct Case {
    std::string suffix;  // after the issuer's origin
    std::string target;  // what the issuer receives
  };
  const Case cases[] = {
      {"/vesk", "/vesk/.well-known/openid-configuration"},
      {"/vesk/", "/vesk/.well-known/openid-configuration"},
      {"/vesk//", "/vesk//.well-known/openid-configuration"},
      {"/vesk?tenant=1", "/vesk?tenant=1/.well-known/openid-configuration"},
      {"", "/.well-known/openid-configuration"},
  };
  for (const Case& c : cases) {
    const std::string url = issuer.url() + c.suffix;
    auto r = morvane({"--issuer", url});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(issuer.requests().back().target, c.target);
    EXPECT_EQ(lastError(r), "failed to query provider \"" + url + "\": 404 Not Found: nope");
  }
}

TEST(StartupProcessTest, DiscoveryOutcomes) {
  FakeIssuer issuer;
  const std::string base = issuer.url();
  issuer.on("/ok/.well-known/openid-configuration", [base](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/plain"}},
                 .body = discoveryDocument(base + "/ok")};
  });
  issuer.on("/slash/.well-known/openid-configuration", [base](const RecordedRequest&) {
    return Reply{.body = discoveryDocument(base + "/slash")};
  });
  issuer.on("/html/.well-known/openid-configuration", [](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<html>hi</html>"};
  });
  issuer.on("/scopes/.well-known/openid-configuration", [base](const RecordedRequest&) {
    return Reply{
        .body = discoveryDocument(base + "/scopes", R"(,"scopes_supported":"offline_access")")};
  });
  issuer.on("/huge/.well-known/openid-configuration",
            [](const RecordedRequest&) { return Reply{.body = std::string((16 << 20) + 1, ' ')}; });
  issuer.on("/cut/.well-known/openid-configuration", [](const RecordedRequest&) {
    return Reply{.body = std::string(4000, ' '), .fault = Reply::Fault::resetMidBody};
  });
  issuer.on("/moved/.well-known/openid-configuration", [base](const RecordedRequest&) {
    return Reply{.status = 301,
                 .headers = {{"Location", base + "/ok/.well-known/openid-configuration"}}};
  });
  struct Case {
    std::vector<std::string> args;
    std::string error;  // prefix of the last error line
  };
  const std::string ok = base + "/ok";
  const Case cases[] = {
      // Discovery succeeds; the listen scheme is judged only afterwards.
      {{"--issuer", ok, "--listen", "ftp://127.0.0.1:5555"},
       R"(listen address "ftp://127.0.0.1:5555" is not using http or https)"},
      {{"--issuer", ok, "--listen", "localhost:5555"},
       R"(listen address "localhost:5555" is not using http or https)"},
      {{"--issuer", ok, "--listen", ""}, R"(listen address "" is not using http or https)"},
      // Redirects are followed; the document found must still name the issuer asked for.
      {{"--issuer", base + "/moved"},
       "failed to query provider \"" + base +
           "/moved\": oidc: issuer did not match the issuer returned by provider, "
           "expected \"" +
           base + "/moved\" got \"" + base + "/ok\""},
      {{"--issuer", base + "/slash/", "--listen", "ftp://x"},
       "failed to query provider \"" + base +
           "/slash/\": oidc: issuer did not match the issuer returned by provider, "
           "expected \"" +
           base + "/slash/\" got \"" + base + "/slash\""},
      {{"--issuer", base + "/html"},
       "failed to query provider \"" + base +
           "/html\": oidc: failed to decode provider discovery object: "
           "expected Content-Type = application/json, got \"text/html\": parse error at line 1, "
           "column 1"},
      {{"--issuer", base + "/scopes"},
       R"(failed to parse provider scopes_supported: cannot unmarshal string into "scopes_supported" of type list of strings)"},
      {{"--issuer", base + "/huge"},
       "failed to query provider \"" + base +
           "/huge\": unable to read response body: response body larger than 16777216 bytes"},
      {{"--issuer", base + "/cut"},
       "failed to query provider \"" + base + "/cut\": unable to read response body: "},
      {{"--issuer", "http://127.0.0.1:1/x"},
       R"(failed to query provider "http://127.0.0.1:1/x": Get "http://127.0.0.1:1/x/.well-known/openid-configuration": )"},
  };
  for (const Case& c : cases) {
    auto r = morvane(c.args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_TRUE(lastError(r).starts_with(c.error)) << lastError(r);
  }
}

TEST(StartupProcessTest, RootCAsAndExchangeLog) {
  auto pki = testing_support::TestPki::make();
  FakeIssuer issuer{FakeIssuer::Options{.tls = true, .pki = &pki}};
  const std::string url = issuer.url() + "/vesk";
  issuer.on("/vesk/.well-known/openid-configuration", [url](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = discoveryDocument(url)};
  });
  const std::string roots = testing_support::writeTempFile(pki.caCertPem);

  // Without the file the host's roots do not know the test CA.
  auto untrusted = morvane({"--issuer", url});
  EXPECT_TRUE(lastError(untrusted).starts_with("failed to query provider \"" + url + "\": Get \""))
      << untrusted.err;

  auto trusted =
      morvane({"--issuer", url, "--issuer-root-ca", roots, "--debug", "--listen", "ftp://x"});
  EXPECT_EQ(lastError(trusted), R"(listen address "ftp://x" is not using http or https)")
      << trusted.err;
  // The discovery exchange opens the log, request then response.
  const std::string request =
      " GET /vesk/.well-known/openid-configuration HTTP/1.1\r\nHost: 127.0.0.1:" +
      std::to_string(issuer.port()) + "\r\n\r\n";
  const std::size_t req = trusted.err.find(request);
  ASSERT_NE(req, std::string::npos) << trusted.err;
  EXPECT_EQ(trusted.err.find(" HTTP/1.1 200 OK\r\nContent-Length: "), req + request.size() + 19)
      << trusted.err;
  EXPECT_NE(
      trusted.err.find("Content-Type: application/json\r\n\r\n" + discoveryDocument(url) + "\n"),
      std::string::npos);

  // A missing file ends start-up before any traffic.
  const std::size_t before = issuer.connectionsAccepted();
  auto missing = morvane({"--issuer", url, "--issuer-root-ca", "/nonexistent.pem"});
  EXPECT_EQ(lastError(missing),
            "failed to read root-ca: open /nonexistent.pem: No such file or directory");
  EXPECT_EQ(issuer.connectionsAccepted(), before);
}

TEST(StartupProcessTest, ProxyFromTheEnvironment) {
  FakeIssuer proxy;
  proxy.onAny([](const RecordedRequest& r) {
    return Reply{.body = discoveryDocument(r.target.substr(0, r.target.find("/.well-known")))};
  });
  FakeIssuer issuer;
  issuer.onAny([url = issuer.url()](const RecordedRequest&) {
    return Reply{.body = discoveryDocument(url)};
  });
  const std::string viaProxy = "HTTP_PROXY=" + proxy.url();

  // A name that is not loopback goes through the proxy, in absolute form.
  auto proxied = morvane({"--issuer", "http://issuer.test/vesk", "--listen", "ftp://x"},
                         {viaProxy, "NO_PROXY="});
  EXPECT_EQ(lastError(proxied), R"(listen address "ftp://x" is not using http or https)")
      << proxied.err;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://issuer.test/vesk/.well-known/openid-configuration");

  // Loopback is reached directly. (NO_PROXY matching has its own unit table:
  // exercising it here would need a name that resolves without DNS.)
  auto direct = morvane({"--issuer", issuer.url(), "--listen", "ftp://x"}, {viaProxy, "NO_PROXY="});
  EXPECT_EQ(lastError(direct), R"(listen address "ftp://x" is not using http or https)")
      << direct.err;
  EXPECT_EQ(issuer.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

using testing_support::BackgroundProcess;
using testing_support::freePort;

// A fake issuer whose discovery document names itself at /vesk.
struct DiscoverableIssuer {
  FakeIssuer server;
  std::string url = server.url() + "/vesk";
  DiscoverableIssuer() {
    server.on("/vesk/.well-known/openid-configuration",
              [u = url](const RecordedRequest&) { return Reply{.body = discoveryDocument(u)}; });
  }
};

std::string httpGet(unsigned short port, const std::string& path,
                    const testing_support::TestPki* pki = nullptr) {
  client::IssuerClient c(std::make_shared<client::CurlTransport>(client::CurlSettings{
      .http2 = false, .trustedRootsPEM = pki ? std::optional(pki->caCertPem) : std::nullopt}));
  const std::string url =
      std::string(pki ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  // "listening on" is logged just before the socket opens: allow it a moment.
  auto r = c.send(client::Request{.url = url});
  for (int i = 0; i < 50 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = c.send(client::Request{.url = url});
  }
  return r ? r->statusText() + "\n" + r->body : "error: " + r.error().message();
}

TEST(ServingProcessTest, ServesTheLoginPageOnEveryPath) {
  DiscoverableIssuer issuer;
  const unsigned short port = freePort();
  const std::string listen = "HTTP://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(MORVANE_BINARY, {"--issuer", issuer.url, "--listen", listen});
  ASSERT_TRUE(morvane.waitForError("listening on " + listen + "\n")) << morvane.err();
  for (const std::string path : {"/", "/favicon.ico", "/login/", "/x?y=1"}) {
    const std::string page = httpGet(port, path);
    EXPECT_TRUE(page.starts_with("200 OK\n<html>")) << path << ": " << page.substr(0, 80);
    EXPECT_NE(page.find(R"(<form action="/login" method="post">)"), std::string::npos);
  }
  EXPECT_TRUE(httpGet(port, "/a/../b").starts_with("200 OK\n<html>"));  // after the 301
}

TEST(ServingProcessTest, ServesHTTPS) {
  DiscoverableIssuer issuer;
  const auto pki =
      testing_support::TestPki::make(testing_support::TestPki::Options{.rsaServerKey = true});
  const std::string cert = testing_support::writeTempFile(pki.serverCertPem);
  const std::string key =
      testing_support::writeTempFile(testing_support::reencodeKey(pki.serverKeyPem, true));
  const unsigned short port = freePort();
  const std::string listen = "https://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(MORVANE_BINARY, {"--issuer", issuer.url, "--listen", listen,
                                             "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(morvane.waitForError("listening on " + listen + "\n")) << morvane.err();
  const std::string page = httpGet(port, "/", &pki);
  EXPECT_TRUE(page.starts_with("200 OK\n<html>")) << page << morvane.err();
}

// Listening and TLS failures come after "listening on" and end with status 2.
TEST(ServingProcessTest, ListenAndTLSFailures) {
  DiscoverableIssuer issuer;
  const auto pki = testing_support::TestPki::make();
  const auto other = testing_support::TestPki::make("other");
  const std::string cert = testing_support::writeTempFile(pki.serverCertPem);
  const std::string wrongKey = testing_support::writeTempFile(other.serverKeyPem);
  const std::string notPem = testing_support::writeTempFile("nothing\n");
  FakeIssuer occupant;  // holds a port
  const std::string taken = "127.0.0.1:" + std::to_string(occupant.port());
  const std::string port = std::to_string(freePort());
  struct Case {
    std::vector<std::string> args;
    std::string listen, error;
  };
  const Case cases[] = {
      {{}, "https://127.0.0.1:" + port, "open : No such file or directory"},
      {{"--tls-cert", cert, "--tls-key", wrongKey},
       "https://127.0.0.1:" + port,
       "tls: private key does not match public key"},
      {{"--tls-cert", notPem, "--tls-key", wrongKey},
       "https://127.0.0.1:" + port,
       "tls: failed to find any PEM data in certificate input"},
      {{}, "http://" + taken, "listen tcp " + taken + ": bind: address already in use"},
      {{}, "http://127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--issuer", issuer.url, "--listen", c.listen};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = morvane(args);
    EXPECT_EQ(r.exitCode, 2) << c.error;
    EXPECT_NE(r.err.find(" listening on " + c.listen + "\nError: " + c.error + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lastError(r), c.error);
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// One round trip without following redirects.
client::Response exchangeWith(unsigned short port, std::string method, std::string path,
                              client::Headers headers = {},
                              std::optional<std::string> body = std::nullopt) {
  client::CurlTransport transport(client::CurlSettings{});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = transport.roundTrip(
      client::Request{.method = method, .url = url, .headers = headers, .body = body});
  for (int i = 0; i < 50 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = transport.roundTrip(
        client::Request{.method = method, .url = url, .headers = headers, .body = body});
  }
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : client::Response{};
}

TEST(ServingProcessTest, LoginToTheTokenPageAndRedemption) {
  testing_support::TestSigner signer("RS256", "k1");
  FakeIssuer issuer;
  const std::string url = issuer.url() + "/vesk";
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   3600;
  const std::string idToken = signer.sign(
      R"({"iss":")" + url + R"(","aud":"morvane","sub":"demo","exp":)" + std::to_string(exp) + "}");
  issuer.on("/vesk/.well-known/openid-configuration", [u = url](const RecordedRequest&) {
    return Reply{.body =
                     discoveryDocument(u, R"(,"scopes_supported":["openid","offline_access"])")};
  });
  issuer.on("/vesk/token", [idToken](const RecordedRequest& r) {
    const std::string refresh =
        r.body.find("grant_type=refresh_token") != std::string::npos ? "r2" : "r1";
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = R"({"access_token":"at","refresh_token":")" + refresh +
                         R"(","id_token":")" + idToken + "\"}"};
  });
  issuer.on("/vesk/keys", [&signer](const RecordedRequest&) {
    return Reply{.body = nlohmann::json{{"keys", {signer.publicJWK()}}}.dump()};
  });
  const unsigned short port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(MORVANE_BINARY,
                            {"--issuer", url, "--listen", base, "--redirect-uri", base + "/cb"});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();

  const client::Response login =
      exchangeWith(port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "cross_client=&extra_scopes=&connector_id=&offline_access=yes");
  EXPECT_EQ(login.status, 303);
  const std::string location(login.header("Location"));
  EXPECT_TRUE(location.starts_with(
      url + "/auth?client_id=morvane&redirect_uri=" + support::queryEscape(base + "/cb") +
      "&response_type=code&scope=openid+profile+email+offline_access&state="))
      << location;
  const std::string state = location.substr(location.find("state=") + 6);
  EXPECT_EQ(login.header("Set-Cookie"),
            "morvane_state=" + state + "; Path=/cb; Max-Age=600; HttpOnly; SameSite=Lax");

  // A callback opened without the cookie (another browser) is refused.
  const client::Response forged = exchangeWith(port, "GET", "/cb?code=c1&state=" + state);
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.body, "expected state \"\" got \"" + state + "\"\n");
  EXPECT_EQ(issuer.requests().size(), 1u);  // discovery only

  const client::Response page = exchangeWith(port, "GET", "/cb?code=c1&state=" + state,
                                             {{"Cookie", "morvane_state=" + state}});
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("Set-Cookie"),
            "morvane_state=; Path=/cb; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_NE(page.body.find("<code>" + idToken + "</code>"), std::string::npos);
  EXPECT_NE(page.body.find("&#34;sub&#34;: &#34;demo&#34;"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(<form action=")" + base + R"(/cb" method="post">)"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(name="refresh_token" value="r1")"), std::string::npos);

  // Redeeming the refresh token gives a new page; the keys are not fetched again.
  const client::Response redeemed =
      exchangeWith(port, "POST", "/cb", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "refresh_token=r1");
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_NE(redeemed.body.find(R"(name="refresh_token" value="r2")"), std::string::npos);
  std::size_t keyFetches = 0;
  for (const auto& r : issuer.requests()) keyFetches += r.path == "/vesk/keys" ? 1 : 0;
  EXPECT_EQ(keyFetches, 1u);
}

}  // namespace
}  // namespace morvane
