// Start-up of the built binary against a fake issuer: discovery, its failures
// and the choice of client, as the user sees them on standard error.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "support/form.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "testing/await.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/process.hpp"
#include "testing/raw_connection.hpp"
#include "testing/test_pki.hpp"

using morvane::testing_support::awaitTask;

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
      // A client key that cannot be used ends start-up before discovery.
      {{"--issuer", "http://127.0.0.1:1/x", "--client-key", "/nonexistent/key.pem"},
       "failed to read client-key: open /nonexistent/key.pem: No such file or directory"},
      // The document lists no algorithm: RS256 for an RSA key, none for Ed25519.
      {{"--issuer", ok, "--client-key",
        testing_support::writeTempFile(testing_support::newPrivateKeyPEM("ED25519"))},
       "the client key (Ed25519) signs with EdDSA, which the issuer does not list"},
  };
  for (const Case& c : cases) {
    auto r = morvane(c.args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_TRUE(lastError(r).starts_with(c.error)) << lastError(r);
  }
}

// Discovery faults end start-up with the cause. (A discovery endpoint that
// never answers, or drips its answer, has no bound: start-up waits for it.)
TEST(StartupProcessTest, DiscoveryFaultsEndStartUp) {
  FakeIssuer issuer;
  const std::string base = issuer.url();
  struct Case {
    std::string name;
    Reply reply;
    std::string cause;  // after `failed to query provider "<issuer>": `
  };
  const Case cases[] = {
      {"Failing", Reply{.status = 500, .body = "boom"}, "500 Internal Server Error: boom"},
      {"Endless", Reply{.fault = Reply::Fault::endless},
       "unable to read response body: response body larger than 16777216 bytes"},
      {"Looping",
       Reply{.status = 302,
             .headers = {{"Location", base + "/Looping/.well-known/openid-configuration"}}},
       "Get \"" + base + "/Looping/.well-known/openid-configuration\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    issuer.on("/" + c.name + "/.well-known/openid-configuration",
              [reply = c.reply](const RecordedRequest&) { return reply; });
    const std::string url = base + "/" + c.name;
    const auto start = std::chrono::steady_clock::now();
    auto r = morvane({"--issuer", url});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_EQ(lastError(r), "failed to query provider \"" + url + "\": " + c.cause);
  }
}

TEST(StartupProcessTest, RootCAsAndExchangeLog) {
  auto pki = testing_support::TestPki::make();
  FakeIssuer issuer{FakeIssuer::Options{.tls = true, .pki = &pki}};
  const std::string url = issuer.url() + "/vesk";
  issuer.on("/vesk/.well-known/openid-configuration", [url](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = discoveryDocument(url)};
  });
  const std::string roots = testing_support::writeTempFile(pki.caCertPEM);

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
      .http2 = false, .trustedRootsPEM = pki ? std::optional(pki->caCertPEM) : std::nullopt}));
  const std::string url =
      std::string(pki ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  // "listening on" is logged just before the socket opens: allow it a moment.
  auto r = awaitTask(c.send(client::Request{.url = url}));
  for (int i = 0; i < 50 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = awaitTask(c.send(client::Request{.url = url}));
  }
  return r ? r->statusLine() + "\n" + r->body : "error: " + r.error().message();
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

// What discovery got wrong is printed once the binary listens, one line a check.
TEST(ServingProcessTest, DiscoveryChecksFollowTheListeningLine) {
  DiscoverableIssuer issuer;
  const unsigned short port = freePort();
  const std::string listen = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(MORVANE_BINARY, {"--issuer", issuer.url, "--listen", listen});
  ASSERT_TRUE(morvane.waitForError("issuer check: warn pkce-s256-listed: ")) << morvane.err();
  const std::string err = morvane.err();
  const std::size_t listening = err.find("listening on " + listen + "\n");
  ASSERT_NE(listening, std::string::npos) << err;
  std::vector<std::string> checks;
  for (std::size_t at = err.find("issuer check: "); at != std::string::npos;
       at = err.find("issuer check: ", at + 1)) {
    EXPECT_GT(at, listening);
    checks.push_back(err.substr(at + 14, err.find(':', at + 14) - at - 14));
  }
  // Failures first: no Content-Type, the missing members, the issuer's
  // loopback http.
  EXPECT_EQ(checks, (std::vector<std::string>{"fail discovery-media-type",
                                              "fail discovery-required", "fail discovery-rs256",
                                              "warn discovery-recommended", "warn https",
                                              "warn pkce-s256-listed"}))
      << err;
}

TEST(ServingProcessTest, ServesHTTPS) {
  DiscoverableIssuer issuer;
  const auto pki =
      testing_support::TestPki::make(testing_support::TestPki::Options{.rsaServerKey = true});
  const std::string cert = testing_support::writeTempFile(pki.serverCertPEM);
  const std::string key =
      testing_support::writeTempFile(testing_support::reencodeKey(pki.serverKeyPEM, true));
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
  const std::string cert = testing_support::writeTempFile(pki.serverCertPEM);
  const std::string wrongKey = testing_support::writeTempFile(other.serverKeyPEM);
  const std::string notPEM = testing_support::writeTempFile("nothing\n");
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
      {{"--tls-cert", notPEM, "--tls-key", wrongKey},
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
                              support::NameValuePairs headers = {},
                              std::optional<std::string> body = std::nullopt) {
  client::CurlTransport transport(client::CurlSettings{});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = awaitTask(transport.roundTrip(
      client::Request{.method = method, .url = url, .headers = headers, .body = body}));
  for (int i = 0; i < 50 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = awaitTask(transport.roundTrip(
        client::Request{.method = method, .url = url, .headers = headers, .body = body}));
  }
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : client::Response{};
}

// The unpadded base64url of the SHA-256 digest: a PKCE S256 challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(size))));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (out.ends_with('=')) out.pop_back();
  return out;
}

// The first value of a query parameter in a URL or a form body, decoded; ""
// when absent.
std::string param(std::string_view text, std::string_view name) {
  if (const std::size_t q = text.find('?'); q != std::string_view::npos) text.remove_prefix(q + 1);
  support::NameValuePairs values;
  support::parseQuery(text, values);
  return std::string(support::firstValue(values, name));
}

// An issuer that completes logins as a provider does: discovery; an
// authorization endpoint that issues a code bound to the request's PKCE
// challenge and nonce and sends the browser back; a token endpoint that
// answers the requests `accepts` lets through (401 otherwise), checks the
// code verifier against the challenge (when `checksPKCE`), and gives an ID
// token carrying the login's nonce and a refresh token ("r1" for a code, "r2"
// for a refresh, whose answer holds no ID token when `refreshIDToken` is
// off); and its keys.
struct LoginIssuer {
  testing_support::TestSigner signer{"RS256", "k1"};
  FakeIssuer server;
  const std::string url = server.url() + "/vesk";
  // Set by the test thread, read by the issuer's: atomics, since nothing else
  // orders the two.
  std::atomic<bool> checksPKCE = true;
  std::atomic<bool> refreshIDToken = true;
  struct Grant {
    std::string challenge, method, nonce;
  };
  std::mutex mutex;
  std::map<std::string, Grant> codes;  // guarded by mutex
  std::vector<std::string> idTokens;   // every ID token issued, guarded by mutex

  std::string sign(const std::string& nonce) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
    std::string token = signer.sign(
        R"({"iss":")" + url + R"(","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" +
        std::to_string(exp) + (nonce.empty() ? "" : R"(,"nonce":")" + nonce + "\"") + "}");
    std::lock_guard lock(mutex);
    idTokens.push_back(token);
    return token;
  }

  explicit LoginIssuer(std::function<bool(const RecordedRequest&)> accepts =
                           [](const RecordedRequest&) { return true; }) {
    server.on("/vesk/.well-known/openid-configuration", [u = url](const RecordedRequest&) {
      return Reply{.body =
                       discoveryDocument(u, R"(,"scopes_supported":["openid","offline_access"])")};
    });
    server.on("/vesk/auth", [this](const RecordedRequest& r) {
      const std::string code = "c" + std::to_string(server.requests().size());
      {
        std::lock_guard lock(mutex);
        codes[code] = {param(r.target, "code_challenge"), param(r.target, "code_challenge_method"),
                       param(r.target, "nonce")};
      }
      return Reply{.status = 302,
                   .headers = {{"Location", param(r.target, "redirect_uri") + "?code=" + code +
                                                "&state=" + param(r.target, "state")}}};
    });
    server.on("/vesk/token", [this, accepts](const RecordedRequest& r) {
      if (!accepts(r)) return Reply{.status = 401, .body = "unauthorized_client"};
      const auto invalidGrant = [](std::string why) {
        return Reply{.status = 400,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"error":"invalid_grant","error_description":")" + why + "\"}"};
      };
      if (param(r.body, "grant_type") == "refresh_token") {
        return Reply{.headers = {{"Content-Type", "application/json"}},
                     .body = R"({"access_token":"at2","refresh_token":"r2")" +
                             (refreshIDToken ? R"(,"id_token":")" + sign("") + "\"" : "") + "}"};
      }
      Grant grant;
      {
        std::lock_guard lock(mutex);
        auto it = codes.find(param(r.body, "code"));
        if (it == codes.end()) return invalidGrant("unknown code");
        grant = it->second;
      }
      if (checksPKCE && !grant.challenge.empty() &&
          (grant.method != "S256" || s256(param(r.body, "code_verifier")) != grant.challenge))
        return invalidGrant("PKCE verification failed");
      {
        std::lock_guard lock(mutex);
        codes.erase(param(r.body, "code"));  // a code is good for one exchange
      }
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = R"({"access_token":"at","refresh_token":"r1","id_token":")" +
                           sign(grant.nonce) + "\"}"};
    });
    server.on("/vesk/keys", [this](const RecordedRequest&) {
      return Reply{.body = nlohmann::json{{"keys", {signer.publicJWK()}}}.dump()};
    });
  }
  std::vector<RecordedRequest> requests() const { return server.requests(); }
  std::vector<std::string> issuedIDTokens() {
    std::lock_guard lock(mutex);
    return idTokens;
  }
  std::size_t tokenRequests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == "/vesk/token" ? 1 : 0;
    return n;
  }
};

// One browser: it keeps the cookies morvane sets, as name=value pairs.
struct Browser {
  std::map<std::string, std::string> jar;

  support::NameValuePairs cookieHeader() const {
    std::string cookie;
    for (const auto& [name, value] : jar) {
      if (value.empty()) continue;
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    }
    return cookie.empty() ? support::NameValuePairs{} : support::NameValuePairs{{"Cookie", cookie}};
  }
  void keep(const client::Response& r) {
    for (const auto& [name, value] : r.headers) {
      if (!support::equalsIgnoreCase(name, "Set-Cookie")) continue;
      const std::size_t eq = value.find('='), semi = value.find(';');
      jar[value.substr(0, eq)] = value.substr(eq + 1, semi - eq - 1);
    }
  }

  // POST /login with the form; returns the reply (a 303 to the issuer).
  client::Response login(unsigned short port, const std::string& form) {
    client::Response r = exchangeWith(
        port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    keep(r);
    return r;
  }
  // Visits the issuer's authorization endpoint and returns where it sends the
  // browser back: the callback's path and query.
  static std::string authorize(const std::string& location) {
    client::CurlTransport transport(client::CurlSettings{});
    auto r = awaitTask(transport.roundTrip(client::Request{.url = location}));
    EXPECT_TRUE(r && r->status == 302) << (r ? r->body : r.error().message());
    if (!r) return {};
    const std::string back(r->header("Location"));
    return back.substr(back.find('/', back.find("://") + 3));
  }
  client::Response get(unsigned short port, const std::string& target) {
    client::Response r = exchangeWith(port, "GET", target, cookieHeader());
    keep(r);
    return r;
  }
};

TEST(ServingProcessTest, LoginToTheTokenPageAndRedemption) {
  for (const bool refreshIDToken : {true, false}) {
    SCOPED_TRACE(refreshIDToken ? "refresh answers with an ID token" : "without an ID token");
    LoginIssuer issuer;
    issuer.refreshIDToken = refreshIDToken;
    const std::string& url = issuer.url;
    const unsigned short port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    BackgroundProcess morvane(MORVANE_BINARY,
                              {"--issuer", url, "--listen", base, "--redirect-uri", base + "/cb"});
    ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();

    Browser browser;
    const client::Response login =
        browser.login(port, "cross_client=&extra_scopes=&connector_id=&offline_access=yes");
    EXPECT_EQ(login.status, 303);
    const std::string location(login.header("Location"));
    const std::string state = browser.jar["morvane_state"];
    const std::string verifier = browser.jar["morvane_pkce"];
    EXPECT_EQ(state.size(), 34u);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(location,
              url + "/auth?client_id=morvane&redirect_uri=" + support::queryEscape(base + "/cb") +
                  "&response_type=code&scope=openid+profile+email+offline_access&state=" + state +
                  "&code_challenge=" + s256(verifier) + "&code_challenge_method=S256&nonce=" +
                  param(location, "nonce") + "&prompt=consent");
    EXPECT_EQ(param(location, "nonce").size(), 43u);
    EXPECT_EQ(location.find(verifier), std::string::npos) << "the verifier stays in the browser";
    std::vector<std::string> cookies;
    for (const auto& [name, value] : login.headers)
      if (name == "Set-Cookie") cookies.push_back(value);
    EXPECT_EQ(cookies,
              (std::vector<std::string>{
                  "morvane_state=" + state + "; Path=/cb; Max-Age=600; HttpOnly; SameSite=Lax",
                  "morvane_pkce=" + verifier + "; Path=/cb; Max-Age=600; HttpOnly; SameSite=Lax"}));

    const std::string callback = Browser::authorize(location);
    ASSERT_TRUE(callback.starts_with("/cb?code=")) << callback;

    // A callback opened without the cookies (another browser) is refused.
    Browser other;
    const client::Response forged = other.get(port, callback);
    EXPECT_EQ(forged.status, 400);
    EXPECT_EQ(forged.body, "expected state \"\" got \"" + state + "\"\n");
    EXPECT_EQ(issuer.tokenRequests(), 0u);

    const client::Response page = browser.get(port, callback);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(browser.jar["morvane_state"], "") << "spent";
    EXPECT_EQ(browser.jar["morvane_pkce"], "") << "spent";
    const std::vector<std::string> issued = issuer.issuedIDTokens();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_NE(page.body.find("<code>" + issued[0] + "</code>"), std::string::npos);
    EXPECT_NE(page.body.find("&#34;sub&#34;: &#34;demo&#34;"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("&#34;nonce&#34;: &#34;" + param(location, "nonce") + "&#34;"),
              std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find(R"(<form action=")" + base + R"(/cb" method="post">)"),
              std::string::npos);
    EXPECT_NE(page.body.find(R"(name="refresh_token" value="r1")"), std::string::npos);

    // Redeeming the refresh token gives a new page, twice; the keys are not
    // fetched again, and no nonce is asked of a refreshed ID token.
    std::vector<client::Response> redeemed;
    for (const char* refresh : {"refresh_token=r1", "refresh_token=r2"}) {
      redeemed.push_back(exchangeWith(
          port, "POST", "/cb", {{"Content-Type", "application/x-www-form-urlencoded"}}, refresh));
      const client::Response& r = redeemed.back();
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("<code>at2</code>"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"(name="refresh_token" value="r2")"), std::string::npos);
      EXPECT_EQ(r.body.find("carried no ID token") != std::string::npos, !refreshIDToken) << r.body;
    }
    std::size_t keyFetches = 0;
    for (const auto& r : issuer.requests()) keyFetches += r.path == "/vesk/keys" ? 1 : 0;
    EXPECT_EQ(keyFetches, 1u);

    // The token pages stay out of caches, Referer fields and frames; the
    // plain-text refusal carries none of that.
    for (const client::Response* tokenPage :
         std::initializer_list<const client::Response*>{&page, &redeemed[0], &redeemed[1]}) {
      EXPECT_EQ(tokenPage->header("Cache-Control"), "no-store");
      EXPECT_EQ(tokenPage->header("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(tokenPage->header("X-Frame-Options"), "DENY");
    }
    EXPECT_EQ(forged.header("Content-Type"), "text/plain; charset=utf-8");
    for (const char* name : {"Cache-Control", "Referrer-Policy", "X-Frame-Options"})
      EXPECT_EQ(forged.header(name), "") << name;
  }
}

// An attacker who got hold of a victim's callback URL (code and state) and
// planted the victim's state in its own cookie still holds only its own code
// verifier: a provider that checks PKCE refuses the exchange, and one that
// does not gives an ID token whose nonce is the victim's, which is refused.
TEST(ServingProcessTest, ForgedCallbackWithAnotherBrowsersCode) {
  struct Case {
    std::string name;
    bool checksPKCE;
    int status;
    std::string body;  // the reply's start
    std::size_t tokenRequests;
  };
  const Case cases[] = {
      {"ProviderChecksPKCE", true, 500,
       "failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       "{\"error\":\"invalid_grant\",\"error_description\":\"PKCE verification failed\"}\n",
       2},  // the first client-authentication style, then the other
      {"ProviderIgnoresPKCE", false, 500,
       "failed to verify ID token: oidc: nonce mismatch, expected ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginIssuer issuer;
    issuer.checksPKCE = c.checksPKCE;
    const unsigned short port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    BackgroundProcess morvane(
        MORVANE_BINARY, {"--issuer", issuer.url, "--listen", base, "--redirect-uri", base + "/cb"});
    ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();

    Browser victim, attacker;
    const std::string victimCallback = Browser::authorize(
        std::string(victim.login(port, "offline_access=yes").header("Location")));
    attacker.login(port, "offline_access=yes");
    attacker.jar["morvane_state"] = param(victimCallback, "state");
    const client::Response r = attacker.get(port, victimCallback);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    EXPECT_EQ(issuer.tokenRequests(), c.tokenRequests);
    EXPECT_EQ(r.body.find("<code>"), std::string::npos) << "no token shown";
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

using testing_support::RawConnection;

// How long one browser waits for the login page on a connection of its own.
std::chrono::milliseconds timedLoginPage(unsigned short port) {
  const auto start = std::chrono::steady_clock::now();
  RawConnection browser(port);
  EXPECT_TRUE(browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string page = browser.readResponses(1, std::chrono::seconds(5));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 80);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Ten thousand browsers that connect and say nothing: the binary holds no
// thread for any of them and little memory, and a browser that asks is
// answered at once all along. The descriptors of both ends would not fit the
// limit of one process, so the server is the binary itself.
TEST(ServingProcessTest, TenThousandIdleConnections) {
  constexpr std::size_t kIdle = 10000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = kIdle + 512;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
      GTEST_SKIP() << "the open-file limit is " << files.rlim_max << ", " << needed
                   << " descriptors are needed for " << kIdle << " connections";
    }
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);  // the binary inherits it
  }

  DiscoverableIssuer issuer;
  const unsigned short port = freePort();
  const std::string listen = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(MORVANE_BINARY, {"--issuer", issuer.url, "--listen", listen});
  ASSERT_TRUE(morvane.waitForError("listening on " + listen + "\n")) << morvane.err();
  const int pid = morvane.pid();
  // Counted before any browser came, so that none is still closing.
  const std::size_t filesBefore = testing_support::openDescriptors(pid);
  ASSERT_TRUE(httpGet(port, "/").starts_with("200 OK\n"));
  const std::size_t threadsBefore = testing_support::threadCount(pid);
  const std::size_t memoryBefore = testing_support::residentKiB(pid);

  std::vector<std::unique_ptr<RawConnection>> idle;
  idle.reserve(kIdle);
  std::chrono::milliseconds slowest{0};
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 1000 == 999) slowest = std::max(slowest, timedLoginPage(port));
  }
  // Every one of them accepted: the binary holds a descriptor for each.
  const auto accepting = std::chrono::steady_clock::now();
  while (testing_support::openDescriptors(pid) < filesBefore + kIdle &&
         std::chrono::steady_clock::now() - accepting < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(testing_support::openDescriptors(pid), filesBefore + kIdle);

  const std::size_t threadsAfter = testing_support::threadCount(pid);
  const std::size_t memoryAfter = testing_support::residentKiB(pid);
  EXPECT_LE(threadsAfter, threadsBefore + 2) << "threads before: " << threadsBefore;
  // About 8 KiB a connection under AddressSanitizer and 30 KiB under ThreadSanitizer,
  // whose shadow memory grows with every allocation; the bounds leave room for twice that.
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kBoundKiB = 600u << 10;
#else
  constexpr std::size_t kBoundKiB = 200u << 10;
#endif
  EXPECT_LT(memoryAfter - std::min(memoryBefore, memoryAfter), kBoundKiB)
      << "KiB, from " << memoryBefore;
  for (int i = 0; i < 20; ++i) slowest = std::max(slowest, timedLoginPage(port));
  EXPECT_LT(slowest, std::chrono::seconds(1));
  EXPECT_EQ(morvane.wait(0), -1) << "the binary is still serving";
}

std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A whole login with the exchange log on, in each way the client can prove
// itself at the token endpoint: the secret reaches the issuer, and standard
// error shows the exchanges but the secret in none of its forms.
TEST(ServingProcessTest, ExchangeLogNeverShowsTheClientSecret) {
  const std::string secret = "Qz7-un1que/s3cr3t+=&%X";
  const std::string escaped = support::queryEscape(secret);
  const std::string basic = "Basic " + base64("morvane:" + escaped);
  struct Case {
    std::string name;
    std::function<bool(const RecordedRequest&)> accepts;
    std::string masked;  // what the log shows in the secret's place
  };
  const Case cases[] = {
      {"Basic", [&](const RecordedRequest& r) { return r.header("Authorization") == basic; },
       "\r\nAuthorization: ********\r\n"},
      {"FormField", [](const RecordedRequest& r) { return r.header("Authorization").empty(); },
       "&client_secret=********&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginIssuer issuer(c.accepts);
    const unsigned short port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    BackgroundProcess morvane(
        MORVANE_BINARY, {"--issuer", issuer.url, "--listen", base, "--redirect-uri", base + "/cb",
                         "--client-secret", secret, "--debug"});
    ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();

    Browser browser;
    const client::Response login = browser.login(port, "offline_access=yes");
    const client::Response page =
        browser.get(port, Browser::authorize(std::string(login.header("Location"))));
    EXPECT_EQ(page.status, 200) << page.body;
    const client::Response redeemed =
        exchangeWith(port, "POST", "/cb", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "refresh_token=r1");
    EXPECT_EQ(redeemed.status, 200) << redeemed.body;
    EXPECT_NE(redeemed.body.find(R"(name="refresh_token" value="r2")"), std::string::npos);

    // The secret did travel, in this case's form.
    std::size_t granted = 0;
    for (const auto& r : issuer.requests()) {
      if (r.path != "/vesk/token" || !c.accepts(r)) continue;
      ++granted;
      EXPECT_TRUE(r.header("Authorization") == basic ||
                  r.body.find("&client_secret=" + escaped + "&") != std::string::npos)
          << r.body;
    }
    EXPECT_EQ(granted, 2u);  // the code, then the refresh token

    const std::string log = morvane.err();
    EXPECT_NE(log.find(" POST /vesk/token HTTP/1.1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("grant_type=refresh_token"), std::string::npos) << log;
    EXPECT_NE(log.find(c.masked), std::string::npos) << log;
    for (const std::string& form : {secret, escaped, base64("morvane:" + escaped),
                                    base64("morvane:" + secret), std::string("un1que")}) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << " in\n" << log;
    }
  }
}

}  // namespace
}  // namespace morvane
