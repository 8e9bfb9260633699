// The issuer client against a real HTTP(S) server on loopback.
#include "client/issuer_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "client/curl_transport.hpp"
#include "client/debug_transport.hpp"
#include "client/root_cas.hpp"
#include "testing/await.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/raw_connection.hpp"
#include "testing/test_pki.hpp"

using morvane::testing_support::awaitTask;

namespace morvane::client {
namespace {

using testing_support::FakeIssuer;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::TestPki;
using testing_support::writeTempFile;

std::shared_ptr<IssuerClient> plainClient() {
  return std::make_shared<IssuerClient>(std::make_shared<CurlTransport>(CurlSettings{}));
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(IssuerClientTest, RepeatedCallsReuseOneConnection) {
  FakeIssuer issuer;
  issuer.on("/x", [](const RecordedRequest&) { return Reply{.body = "ok"}; });
  auto client = plainClient();
  for (int i = 0; i < 5; ++i) {
    auto r = awaitTask(client->send(Request{.url = issuer.url() + "/x"}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(issuer.connectionsAccepted(), 1u);
  // The request carries nothing of ours beyond what HTTP needs.
  const RecordedRequest first = issuer.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("Host"), "127.0.0.1:" + std::to_string(issuer.port()));
  EXPECT_EQ(first.header("Expect"), "");
  EXPECT_EQ(first.header("Cookie"), "");
}

TEST(IssuerClientTest, ResponsesAsReceived) {
  FakeIssuer issuer;
  const std::string big(300000, 'z');
  issuer.on("/chunked", [big](const RecordedRequest&) {
    return Reply{.headers = {{"X-Thing", "1"}}, .body = big, .chunked = true};
  });
  issuer.on("/teapot", [](const RecordedRequest&) {
    return Reply{.status = 418, .reason = "Short And Stout", .body = "t"};
  });
  issuer.on("/noreason", [](const RecordedRequest&) { return Reply{.status = 599, .body = "x"}; });
  auto client = plainClient();
  auto chunked = awaitTask(client->send(Request{.url = issuer.url() + "/chunked"}));
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_EQ(chunked->body, big);
  EXPECT_EQ(chunked->header("x-thing"), "1");
  EXPECT_EQ(awaitTask(client->send(Request{.url = issuer.url() + "/teapot"}))->statusLine(),
            "418 Short And Stout");
  EXPECT_EQ(awaitTask(client->send(Request{.url = issuer.url() + "/noreason"}))->status, 599);
}

TEST(IssuerClientTest, RedirectChainOverTheWire) {
  FakeIssuer issuer;
  issuer.onAny([](const RecordedRequest& r) {
    const int n = std::stoi(r.path.substr(3));
    if (n >= 9) return Reply{.body = "end " + std::to_string(n)};
    return Reply{.status = n % 2 == 0 ? 302 : 307,
                 .headers = {{"Location", "/r/" + std::to_string(n + 1)}}};
  });
  auto client = plainClient();
  auto ok = awaitTask(client->send(Request{.url = issuer.url() + "/r/0"}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "end 9");
  EXPECT_EQ(issuer.requests().size(), 10u);

  auto tooMany = awaitTask(client->send(Request{.url = issuer.url() + "/r/-1"}));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), R"(Get "/r/9": stopped after 10 redirects)");
}

// A field made for each hop goes with that hop's method and URL, redirects
// included, and takes the place of the one before.
TEST(IssuerClientTest, AFieldMadeForEachHop) {
  FakeIssuer issuer;
  issuer.on("/a", [](const RecordedRequest&) {
    return Reply{.status = 307, .headers = {{"Location", "/b?x=1"}}};
  });
  issuer.on("/b", [](const RecordedRequest&) {
    return Reply{.status = 303, .headers = {{"Location", "/c"}}};
  });
  issuer.on("/c", [](const RecordedRequest&) { return Reply{.body = "end"}; });
  std::vector<std::string> made;
  Request request{.method = "POST", .url = issuer.url() + "/a", .body = "x=1"};
  request.perHopField =
      [&made](std::string_view method,
              std::string_view url) -> support::Result<std::pair<std::string, std::string>> {
    made.push_back(std::string(method) + " " + std::string(url));
    return std::pair<std::string, std::string>("DPoP", "proof-" + std::to_string(made.size()));
  };
  auto ok = awaitTask(plainClient()->send(request));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(made, (std::vector<std::string>{"POST " + issuer.url() + "/a",
                                            "POST " + issuer.url() + "/b?x=1",
                                            "GET " + issuer.url() + "/c"}));
  const auto requests = issuer.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("DPoP"), "proof-" + std::to_string(i + 1));
    EXPECT_EQ(std::count_if(requests[i].headers.begin(), requests[i].headers.end(),
                            [](const auto& h) { return h.first == "DPoP"; }),
              1);
  }

  // A field that cannot be made fails the exchange before anything is sent.
  Request refused{.url = issuer.url() + "/c"};
  refused.perHopField =
      [](std::string_view,
         std::string_view) -> support::Result<std::pair<std::string, std::string>> {
    return support::fail("random generator failed");
  };
  auto failed = awaitTask(plainClient()->send(refused));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Get \"" + issuer.url() + "/c\": random generator failed");
  EXPECT_EQ(issuer.requests().size(), 3u);
}

// A loop never ends by itself: the tenth redirect ends it, whatever the method.
TEST(IssuerClientTest, RedirectLoopsEndAtTheTenthRedirect) {
  FakeIssuer issuer;
  issuer.on("/self", [](const RecordedRequest&) {
    return Reply{.status = 302, .headers = {{"Location", "/self"}}};
  });
  const std::string ping = issuer.url() + "/ping";
  const std::string pong = issuer.url() + "/pong";
  issuer.on("/ping", [pong](const RecordedRequest&) {
    return Reply{.status = 307, .headers = {{"Location", pong}}};
  });
  issuer.on("/pong", [ping](const RecordedRequest&) {
    return Reply{.status = 307, .headers = {{"Location", ping}}};
  });
  struct Case {
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {Request{.url = issuer.url() + "/self"}, R"(Get "/self": stopped after 10 redirects)"},
      {Request{.method = "POST", .url = ping, .body = "grant_type=x"},
       "Post \"" + ping + "\": stopped after 10 redirects"},
  };
  auto client = plainClient();
  std::size_t before = 0;
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = awaitTask(client->send(c.request));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto sent = issuer.requests();
    ASSERT_EQ(sent.size() - before, 10u) << c.error;
    // 307 keeps the method and the body all the way round.
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].method, c.request.method);
      EXPECT_EQ(sent[i].body, c.request.body.value_or(""));
    }
    before = sent.size();
  }
}

TEST(IssuerClientTest, FailuresNameMethodURLAndCause) {
  FakeIssuer issuer;
  issuer.on("/hangup", [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::hangUp}; });
  issuer.on("/cut", [](const RecordedRequest&) {
    return Reply{.body = std::string(1000, 'x'), .fault = Reply::Fault::resetMidBody};
  });
  issuer.on("/big", [](const RecordedRequest&) { return Reply{.body = std::string(5000, 'x')}; });
  auto client = plainClient();

  auto refused = awaitTask(client->send(Request{.url = "http://127.0.0.1:1/x"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(R"(Get "http://127.0.0.1:1/x": )"))
      << refused.error().message();

  auto hungUp = awaitTask(
      client->send(Request{.method = "POST", .url = issuer.url() + "/hangup", .body = "a=b"}));
  ASSERT_FALSE(hungUp);
  EXPECT_TRUE(hungUp.error().message().starts_with("Post \"" + issuer.url() + "/hangup\": "));

  auto cut = awaitTask(client->send(Request{.url = issuer.url() + "/cut"}));
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_LT(cut->body.size(), 1000u);

  auto big =
      awaitTask(client->send(Request{.url = issuer.url() + "/big", .maxResponseBytes = 4096}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->bodyError, "response body larger than 4096 bytes");

  EXPECT_EQ(awaitTask(client->send(Request{.url = "ftp://127.0.0.1/x"})).error().message(),
            R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  EXPECT_EQ(awaitTask(client->send(Request{.url = "http:///x"})).error().message(),
            R"(Get "http:///x": no Host in request URL)");
}

// A head of many short lines is refused once its stored fields pass their
// bound, by count or by what they cost to keep; a real head passes.
TEST(IssuerClientTest, ResponseHeadsAreBounded) {
  struct Case {
    std::string name;
    std::size_t fields;
    std::size_t valueBytes;
    bool refused;
  };
  const Case cases[] = {
      {"ARealHead", 30, 40, false},
      {"HundredFields", 99, 1, false},  // with Content-Length, one field more than stored
      {"TooMany", 101, 1, true},
      {"AFloodOfEmptyLines", 20000, 0, true},
      {"FewButLarge", 20, 4000, true},
  };
  FakeIssuer issuer;
  auto client = plainClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issuer.on("/head", [&c](const RecordedRequest&) {
      Reply reply{.body = "ok"};
      for (std::size_t i = 0; i < c.fields; ++i)
        reply.headers.emplace_back("X-F" + std::to_string(i), std::string(c.valueBytes, 'v'));
      return reply;
    });
    auto r = awaitTask(client->send(Request{.url = issuer.url() + "/head"}));
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "ok");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + issuer.url() +
                                       "/head\": response header holds more than 100 fields or "
                                       "65536 bytes of them");
  }
}

// A TLS endpoint that takes the connection and never answers the
// handshake: the handshake's own bound (10 s) ends it, though curl is never
// called back while the socket is silent.
TEST(IssuerClientTest, ASilentTLSHandshakeMeetsItsBound) {
  // A listening socket that never accepts: the kernel completes the TCP
  // connection, and the ClientHello waits in its queue unread.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  auto client = plainClient();
  const auto start = std::chrono::steady_clock::now();
  auto r = awaitTask(client->send(Request{.url = url, .timeout = std::chrono::seconds(30)}));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(13));
}

TEST(IssuerClientTest, StopTokenCancelsAHungExchange) {
  FakeIssuer issuer;
  issuer.on("/hang",
            [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  auto client = plainClient();
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r =
      awaitTask(client->send(Request{.url = issuer.url() + "/hang", .stop = stop.get_token()}));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + issuer.url() + "/hang\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A browser that leaves while its exchange is still connecting: curl closes
// that socket itself, and the next socket to get its number must be watched
// afresh, not through what was left of the old one.
TEST(IssuerClientTest, ConnectsCancelledMidwayLeaveNothingForTheNextSocket) {
  testing_support::BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  const std::string holeURL = "http://127.0.0.1:" + std::to_string(hole.port()) + "/token";
  FakeIssuer issuer;
  // Closed after each answer: every ordinary exchange opens a socket, which
  // gets the lowest free number, the cancelled connect's.
  issuer.on("/x", [](const RecordedRequest&) { return Reply{.body = "ok", .close = true}; });
  auto client = plainClient();
  for (int round = 0; round < 12; ++round) {
    std::stop_source stop;
    std::thread leaver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
      stop.request_stop();
    });
    auto left = awaitTask(client->send(Request{.method = "POST",
                                               .url = holeURL,
                                               .body = "grant_type=authorization_code",
                                               .stop = stop.get_token(),
                                               .timeout = std::chrono::seconds(30)}));
    leaver.join();
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message(), "Post \"" + holeURL + "\": context canceled");

    const auto start = std::chrono::steady_clock::now();
    // Watched through what was left of the old socket, it would wait out its bound.
    auto ordinary = awaitTask(
        client->send(Request{.url = issuer.url() + "/x", .timeout = std::chrono::seconds(5)}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ordinary) << "round " << round << ": " << ordinary.error().message();
    EXPECT_EQ(ordinary->body, "ok");
    ASSERT_LT(took, std::chrono::seconds(2)) << "round " << round;
  }
}

class RootCATest : public testing::Test {
 protected:
  TestPki pki = TestPki::make();
  FakeIssuer issuer{FakeIssuer::Options{.tls = true, .pki = &pki}};
  void SetUp() override {
    issuer.on("/x", [](const RecordedRequest&) { return Reply{.body = "trusted"}; });
  }
};

TEST_F(RootCATest, TrustsExactlyTheCertificatesOfTheFile) {
  const std::string mixed =
      "some text first\n" + pki.caKeyPEM +
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END CERTIFICATE-----\n" +
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + pki.caCertPEM +
      "between\n" + pki.caCertPEM;
  auto client = httpClientForRootCAs(writeTempFile(mixed));
  ASSERT_TRUE(client) << client.error().message();
  auto r = awaitTask((*client)->send(Request{.url = issuer.url() + "/x"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "trusted");
  EXPECT_EQ(r->versionMajor, 1);  // HTTP/1.1 only for this client
  EXPECT_EQ(r->tlsVersion, "TLSv1.3");  // as the issuer checks show it

  // A server whose chain ends at another root fails the handshake.
  TestPki other = TestPki::make("another CA");
  FakeIssuer stranger{FakeIssuer::Options{.tls = true, .pki = &other}};
  auto refused = awaitTask((*client)->send(Request{.url = stranger.url() + "/x"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + stranger.url() + "/x\": "))
      << refused.error().message();
  EXPECT_TRUE(stranger.requests().empty());
}

// Certificates the client must refuse, with the words it refuses them in, for
// the client of --issuer-root-ca and for the host's roots alike. Nothing is
// sent to a server that is not trusted.
TEST_F(RootCATest, UntrustedServersAreRefusedBeforeAnyRequest) {
  const TestPki stranger = TestPki::make("stranger CA");
  TestPki selfSigned = stranger;
  selfSigned.serverCertPEM = stranger.caCertPEM;
  selfSigned.serverKeyPEM = stranger.caKeyPEM;
  const TestPki misnamed = TestPki::make(TestPki::Options{.serverNames = "DNS:issuer.test"});
  struct Case {
    std::string name;
    const TestPki* server;
    std::string trusted;  // PEM roots of the --issuer-root-ca client
    std::string error;
  };
  const Case cases[] = {
      {"SelfSigned", &selfSigned, pki.caCertPEM,
       "SSL certificate problem: self-signed certificate"},
      {"UnknownCA", &stranger, pki.caCertPEM,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"WrongName", &misnamed, misnamed.caCertPEM,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    FakeIssuer server{FakeIssuer::Options{.tls = true, .pki = c.server}};
    server.onAny([](const RecordedRequest&) { return Reply{.body = "served"}; });
    auto rooted = httpClientForRootCAs(writeTempFile(c.trusted));
    ASSERT_TRUE(rooted) << rooted.error().message();
    const std::string url = server.url() + "/x";
    for (const auto& client : {*rooted, defaultClient()}) {
      if (c.name == "WrongName" && client != *rooted) continue;  // its CA is ours alone
      const auto start = std::chrono::steady_clock::now();
      auto r = awaitTask(client->send(Request{.url = url}));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.error) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST_F(RootCATest, UnusableFiles) {
  const std::string keyOnly = writeTempFile(pki.caKeyPEM);
  const std::string empty = writeTempFile("");
  const std::string notPEM = writeTempFile("just some text\n");
  const std::string serverOnly = writeTempFile(pki.serverCertPEM);
  char dir[] = "/tmp/morvane-rootca-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {keyOnly, "no certs found in root CA file \"" + keyOnly + "\""},
      {empty, "no certs found in root CA file \"" + empty + "\""},
      {notPEM, "no certs found in root CA file \"" + notPEM + "\""},
      {"/nonexistent/roots.pem",
       "failed to read root-ca: open /nonexistent/roots.pem: No such file or directory"},
      {dir, std::string("failed to read root-ca: read ") + dir + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto client = httpClientForRootCAs(c.path);
    ASSERT_FALSE(client) << c.path;
    EXPECT_EQ(client.error().message(), c.error);
  }
  rmdir(dir);
  // Any certificate counts, a leaf included.
  EXPECT_TRUE(httpClientForRootCAs(serverOnly));
}

// The exchange log over a real exchange: masked in the log, unchanged on the wire.
TEST(ExchangeLogTest, MasksSecretsOnlyInTheLog) {
  FakeIssuer issuer;
  issuer.on("/token", [](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = R"({"access_token":"at"})"};
  });
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    support::Logger logger(fds[1]);
    IssuerClient client(
        std::make_shared<debugTransport>(std::make_shared<CurlTransport>(CurlSettings{}), logger));
    const support::NameValuePairs form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    support::NameValuePairs basic = form;
    basic.emplace_back("Authorization", "Basic bW9ydmFuZTpzM2NyZXQ=");
    auto a = awaitTask(client.send(Request{.method = "POST",
                                           .url = issuer.url() + "/token",
                                           .headers = basic,
                                           .body = "code=c1&grant_type=authorization_code"}));
    auto b =
        awaitTask(client.send(Request{.method = "POST",
                                      .url = issuer.url() + "/token",
                                      .headers = form,
                                      .body = "client_id=morvane&client_secret=s3cret&code=c2"}));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, R"({"access_token":"at"})");
    // A failed connect leaves exactly the request dump.
    EXPECT_FALSE(awaitTask(client.send(Request{.url = "http://127.0.0.1:1/gone"})));
  }
  close(fds[1]);
  const std::string log = readAll(fds[0]);
  close(fds[0]);

  const auto received = issuer.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Authorization"), "Basic bW9ydmFuZTpzM2NyZXQ=");
  EXPECT_EQ(received[1].body, "client_id=morvane&client_secret=s3cret&code=c2");

  const std::string host = "127.0.0.1:" + std::to_string(issuer.port());
  EXPECT_NE(
      log.find(
          " POST /token HTTP/1.1\r\nHost: " + host +
          "\r\nAuthorization: ********\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
          "code=c1&grant_type=authorization_code\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("\r\n\r\nclient_id=morvane&client_secret=********&code=c2\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("bW9ydmFuZTpzM2NyZXQ="), std::string::npos);
  EXPECT_NE(
      log.find(" HTTP/1.1 200 OK\r\nContent-Length: 21\r\nContent-Type: application/json\r\n"),
      std::string::npos);
  // Five entries: two exchanges of two, and the lone request of the failed connect.
  std::size_t entries = 0;
  for (std::size_t at = 0; (at = log.find(" HTTP/1.1", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 5u);
  EXPECT_TRUE(log.ends_with(" GET /gone HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n")) << log;
}

}  // namespace
}  // namespace morvane::client
