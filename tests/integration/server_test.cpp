// The HTTP(S) server over real sockets on loopback.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "testing/test_pki.hpp"

namespace morvane::server {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  RunningServer(RouteTable routes, ServerLimits limits = {},
                const testing_support::TestPki* pki = nullptr, std::string keyPem = {})
      : server_(std::move(routes), limits) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0", pki != nullptr));
    if (pki != nullptr) {
      const auto cert =
          testing_support::writeTempFile(pki->serverCertPem + pki->intermediateCertPem);
      const auto key = testing_support::writeTempFile(keyPem.empty() ? pki->serverKeyPem : keyPem);
      auto loaded = server_.loadCertificate(cert, key);
      EXPECT_TRUE(loaded) << loaded.error().message();
    }
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  Server server_;
  std::thread thread_;
};

// A plain blocking client socket with a read deadline.
class Conn {
 public:
  explicit Conn(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `count` complete responses arrived, the peer closed, or the deadline.
  std::string readResponses(int count, std::chrono::milliseconds deadline = 5s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (complete(buffer_) < count) {
      if (!readSome(end)) break;
    }
    return buffer_;
  }
  // True when the server closes the connection before the deadline.
  bool closedWithin(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return buffer_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point end) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Complete responses in `data`, by their Content-Length (HEAD replies carry none of the body).
  static int complete(const std::string& data) {
    int count = 0;
    std::size_t at = 0;
    while (true) {
      const std::size_t end = data.find("\r\n\r\n", at);
      if (end == std::string::npos) return count;
      const std::string head = data.substr(at, end - at);
      std::size_t length = 0;
      if (const std::size_t cl = head.find("Content-Length: ");
          cl != std::string::npos && head.find("X-Head: 1") == std::string::npos) {
        length = std::stoul(head.substr(cl + 16));
      }
      if (data.size() < end + 4 + length) return count;
      at = end + 4 + length;
      ++count;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

RouteTable echoRoutes() {
  RouteTable routes;
  EXPECT_TRUE(routes.handle(
      "/",
      [](Reply& reply, Request& request) {
        reply.setHeader("Content-Type", "text/plain");
        if (request.method == "HEAD") reply.setHeader("X-Head", "1");
        reply.body =
            request.method + " " + request.path + " a=" + std::string(request.formValue("a"));
      },
      false));
  return routes;
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrder) {
  RunningServer server(echoRoutes());
  Conn c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(
      "GET /one?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n\r\na=3"
      "GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string all = c.readResponses(4);
  const std::size_t one = all.find("GET /one a=1");
  const std::size_t three = all.find("POST /three a=3");
  const std::size_t four = all.find("GET /four a=");
  ASSERT_NE(one, std::string::npos) << all;
  ASSERT_NE(three, std::string::npos) << all;
  ASSERT_NE(four, std::string::npos) << all;
  EXPECT_LT(one, three);
  EXPECT_LT(three, four);
  EXPECT_EQ(all.find("HEAD /two"), std::string::npos);  // HEAD: no body
  EXPECT_NE(all.find("Date: "), std::string::npos);
  EXPECT_NE(all.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(ServerTest, HeaderBlockLimit) {
  RunningServer server(echoRoutes());
  Conn ok(server.port());
  ASSERT_TRUE(
      ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900 << 10, 'a') + "\r\n\r\n"));
  EXPECT_NE(ok.readResponses(1).find("HTTP/1.1 200 OK"), std::string::npos);

  Conn big(server.port());
  big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.closedWithin(5s));
  EXPECT_TRUE(big.received().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << big.received().substr(0, 80);
}

TEST(ServerTest, MalformedRequestsGet400) {
  RunningServer server(echoRoutes());
  for (const std::string raw :
       {"NOT HTTP AT ALL\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    Conn c(server.port());
    c.send(raw);
    EXPECT_TRUE(c.closedWithin(5s)) << raw;
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw << c.received();
  }
}

TEST(ServerTest, BodiesAreReadDrainedOrRefused) {
  RunningServer server(echoRoutes());
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string reply;  // expected in the body
    bool keptAlive;
  };
  const std::string drained(100 << 10, 'x');
  const std::string tooMuch(1 << 20, 'x');
  const Case cases[] = {
      {"FormRead", "POST /f?a=q HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3\r\n\r\na=b",
       "POST /f a=b", true},
      {"ChunkedForm",
       "POST /f HTTP/1.1\r\nHost: x\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n3\r\na=c\r\n0\r\n\r\n",
       "POST /f a=c", true},
      {"OtherBodyDrained",
       "POST /d?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/octet-stream\r\nContent-Length: " +
           std::to_string(drained.size()) + "\r\n\r\n" + drained,
       "POST /d a=q", true},
      {"OtherBodyTooLarge",
       "POST /d?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/octet-stream\r\nContent-Length: " +
           std::to_string(tooMuch.size()) + "\r\n\r\n",
       "POST /d a=q", false},
      {"FormTooLarge",
       "POST /f?a=q HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 10485761\r\n\r\na=body",
       "POST /f a=q", false},
  };
  for (const Case& c : cases) {
    Conn conn(server.port());
    conn.send(c.request);
    const std::string reply = conn.readResponses(1);
    EXPECT_NE(reply.find(c.reply), std::string::npos) << c.name << ": " << reply;
    if (c.keptAlive) {
      conn.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(conn.readResponses(2).find("GET /again"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_TRUE(conn.closedWithin(5s)) << c.name;
    }
  }
}

TEST(ServerTest, DisconnectStopsAWaitingHandler) {
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<bool> started{false}, stopped{false};
  RouteTable routes;
  ASSERT_TRUE(routes.handle(
      "/wait",
      [&](Reply& reply, Request& request) {
        started = true;
        std::unique_lock lock(m);
        stopped = cv.wait_for(lock, request.stop, 10s, [] { return false; }) == false &&
                  request.stop.stop_requested();
        reply.body = "late";
      },
      true));
  ASSERT_TRUE(routes.handle(
      "/", [](Reply& reply, Request&) { reply.body = "index"; }, false));
  RunningServer server(std::move(routes));
  Conn waiting(server.port());
  waiting.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);

  // While it waits, other browsers are served.
  Conn other(server.port());
  other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.readResponses(1, 2s).find("index"), std::string::npos);

  const auto before = std::chrono::steady_clock::now();
  waiting.close();
  for (int i = 0; i < 300 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST(ServerTest, ThousandKeepAliveConnections) {
  RunningServer server(echoRoutes());
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Conn>(server.port()));
    ASSERT_TRUE(conns.back()->connected()) << i;
  }
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(conns[i]->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    int answered = 0;
    for (int i = 0; i < kConnections; ++i) {
      const std::string got = conns[i]->readResponses(round);
      answered += got.find("GET /c" + std::to_string(i) + " a=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(answered, kConnections) << "round " << round;
  }
}

TEST(ServerTest, SlowAndIdleClientsAreDroppedOthersServed) {
  ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.idleTimeout = 600ms;
  RunningServer server(echoRoutes(), limits);

  Conn slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHo");
  Conn idle(server.port());
  idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.readResponses(1).find("GET /first"), std::string::npos);
  Conn silent(server.port());  // connects and never sends

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Conn good(server.port());
    good.send("GET /good HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(good.readResponses(1, 2s).find("GET /good"), std::string::npos);
  }
  // Far below the default bounds (30 s and 120 s), loose enough for a loaded machine.
  EXPECT_TRUE(slow.closedWithin(3s));
  EXPECT_TRUE(silent.closedWithin(3s));
  EXPECT_TRUE(idle.closedWithin(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// HTTPS with each private key encoding and with an intermediate in the chain.
TEST(ServerTest, HTTPSKeyKindsAndChain) {
  struct Case {
    std::string name;
    testing_support::TestPki::Options options;
    bool traditional;
  };
  const Case cases[] = {
      {"EC-PKCS8", {}, false},
      {"EC-SEC1", {}, true},
      {"RSA-PKCS8", {.rsaServerKey = true}, false},
      {"RSA-PKCS1", {.rsaServerKey = true}, true},
      {"Chain", {.intermediate = true}, false},
  };
  for (const Case& c : cases) {
    const auto pki = testing_support::TestPki::make(c.options);
    const std::string key = testing_support::reencodeKey(pki.serverKeyPem, c.traditional);
    EXPECT_NE(
        key.find(c.traditional ? (c.options.rsaServerKey ? "RSA PRIVATE KEY" : "EC PRIVATE KEY")
                               : "-----BEGIN PRIVATE KEY"),
        std::string::npos);
    RunningServer server(echoRoutes(), {}, &pki, key);
    client::IssuerClient https(std::make_shared<client::CurlTransport>(
        client::CurlSettings{.http2 = false, .trustedRootsPEM = pki.caCertPem}));
    auto r = https.send(
        client::Request{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/tls?a=1"});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->body, "GET /tls a=1") << c.name;
  }
}

TEST(ServerTest, CertificateAndKeyFailures) {
  const auto pki = testing_support::TestPki::make();
  const auto other = testing_support::TestPki::make("other");
  const auto cert = testing_support::writeTempFile(pki.serverCertPem);
  const auto key = testing_support::writeTempFile(pki.serverKeyPem);
  const auto otherKey = testing_support::writeTempFile(other.serverKeyPem);
  const auto text = testing_support::writeTempFile("no pem here\n");
  struct Case {
    std::string cert, key, error;
  };
  const Case cases[] = {
      {"/nonexistent/cert.pem", key, "open /nonexistent/cert.pem: No such file or directory"},
      {cert, "/nonexistent/key.pem", "open /nonexistent/key.pem: No such file or directory"},
      {text, key, "tls: failed to find any PEM data in certificate input"},
      {cert, text, "tls: failed to find any PEM data in key input"},
      {key, key, "tls: failed to find any PEM data in certificate input"},
      {cert, otherKey, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    Server server(RouteTable{});
    auto loaded = server.loadCertificate(c.cert, c.key);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

TEST(ServerTest, ListenFailures) {
  Server first(RouteTable{});
  ASSERT_TRUE(first.listen("127.0.0.1:0", false));
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1", "listen tcp [::1: address [::1: missing ']' in address"},
      {"a:b:c", "listen tcp: address a:b:c: too many colons in address"},
      {taken, "listen tcp " + taken + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    Server server(RouteTable{});
    auto listened = server.listen(c.address, false);
    ASSERT_FALSE(listened) << c.address;
    EXPECT_EQ(listened.error().message(), c.error);
  }
  Server v6(RouteTable{});
  EXPECT_TRUE(v6.listen("[::1]:0", false));
  Server any(RouteTable{});
  EXPECT_TRUE(any.listen(":0", false));
}

}  // namespace
}  // namespace morvane::server
