// The HTTP(S) server over real sockets on loopback.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/curl_transport.hpp"
#include "client/issuer_client.hpp"
#include "testing/await.hpp"
#include "testing/process.hpp"
#include "testing/raw_connection.hpp"
#include "testing/running_server.hpp"
#include "testing/test_pki.hpp"

namespace morvane::server {
namespace {

using namespace std::chrono_literals;

using testing_support::RunningServer;
using Conn = testing_support::RawConnection;
using testing_support::awaitTask;
namespace asio = boost::asio;

RouteTable echoRoutes() {
  RouteTable routes;
  EXPECT_TRUE(routes.handle("/", [](Reply& reply, Request& request) {
    reply.setHeader("Content-Type", "text/plain");
    if (request.method == "HEAD") reply.setHeader("X-Head", "1");
    reply.body = request.method + " " + request.path + " a=" + std::string(request.formValue("a"));
  }));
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

// The reply writer, whatever a handler gives it: a field that would end the
// header block early, or that is too long to write, turns the reply into a
// 500 saying which field, and the connection goes on.
TEST(ServerTest, RepliesThatWouldBreakTheHeaderBlockAre500) {
  struct Case {
    std::string name;
    std::string field, value;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"Fine", "Location", "/next", "HTTP/1.1 303 See Other\r\n", ""},
      {"CRLF", "Location", "/next\r\nSet-Cookie: injected=1", "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field Location holds CR, LF or NUL\n"},
      {"LF", "Set-Cookie", "a=1\nSet-Cookie: injected=1", "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field Set-Cookie holds CR, LF or NUL\n"},
      {"CR", "Location", "/next\rinjected", "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field Location holds CR, LF or NUL\n"},
      {"NUL", "Location", std::string("/next\0injected", 14), "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field Location holds CR, LF or NUL\n"},
      {"Name", "X-A: injected\r\nX-B", "1", "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field name \"X-A: injected\\r\\nX-B\" is not a "
       "token\n"},
      {"TooLong", "Location", "/" + std::string(70000, 'a'), "HTTP/1.1 500 ",
       "500 Internal Server Error: reply header field Location is 70001 bytes long, more than "
       "65533\n"},
  };
  for (const Case& c : cases) {
    RouteTable routes;
    ASSERT_TRUE(routes.handle("/", [&c](Reply& reply, Request&) {
      reply.status = 303;
      reply.headers.emplace_back(c.field, c.value);
    }));
    RunningServer server(std::move(routes));
    Conn conn(server.port());
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = conn.readResponses(1);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": " << reply.substr(0, 200);
    const std::size_t headEnd = reply.find("\r\n\r\n");
    EXPECT_EQ(reply.substr(0, headEnd).find("injected"), std::string::npos) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.substr(headEnd + 4), c.body) << c.name;
    }
    ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(Conn::completeResponses(conn.readResponses(2)), 2) << c.name;
  }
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
  ASSERT_TRUE(
      routes.handleAsync("/wait", [&](Reply& reply, Request& request) -> support::Task<void> {
        started = true;
        // The stop fires on the session's strand, which this handler shares.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        std::stop_callback leave(request.stop, [&timer] { timer.cancel(); });
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        stopped = request.stop.stop_requested();
        reply.body = "late";
      }));
  ASSERT_TRUE(routes.handle("/", [](Reply& reply, Request&) { reply.body = "index"; }));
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

// Large forms take turns; a browser that left while it waited for its turn
// gets no work done for it, and the next in line goes on.
TEST(ServerTest, LargeFormsOfBrowsersThatLeftAreNotHandled) {
  std::atomic<int> handled{0};
  RouteTable routes;
  ASSERT_TRUE(routes.handle("/form", [&](Reply& reply, Request& request) {
    ++handled;
    reply.body = std::string(request.formValue("who"));
    std::this_thread::sleep_for(500ms);  // holds the only turn
  }));
  RunningServer server(std::move(routes), ServerLimits{.ioThreads = 2});
  auto post = [](const std::string& who) {
    const std::string body = "who=" + who + "&pad=" + std::string(70 << 10, 'p');
    return "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Conn first(server.port());
  ASSERT_TRUE(first.send(post("first")));
  for (int i = 0; i < 200 && handled == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(handled, 1);
  for (const std::string who : {"a", "b", "c"}) {
    Conn leaving(server.port());
    ASSERT_TRUE(leaving.send(post(who)));
    std::this_thread::sleep_for(20ms);  // read whole, then waiting for the turn
  }
  Conn last(server.port());
  ASSERT_TRUE(last.send(post("last")));
  EXPECT_NE(first.readResponses(1, 5s).find("\r\n\r\nfirst"), std::string::npos);
  EXPECT_NE(last.readResponses(1, 5s).find("\r\n\r\nlast"), std::string::npos);
  EXPECT_EQ(handled, 2) << "a browser that left was handled";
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

// After a request, the connection may idle for the idle bound; but the next
// request's header block, once its first byte came, has the header bound.
TEST(ServerTest, TheHeaderBoundStartsAgainAfterKeepAlive) {
  ServerLimits limits;
  limits.headerTimeout = 500ms;
  limits.idleTimeout = 6s;
  RunningServer server(echoRoutes(), limits);
  Conn dripping(server.port());
  dripping.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(dripping.readResponses(1).find("GET /first"), std::string::npos);
  std::this_thread::sleep_for(1s);  // idle, within its bound
  const auto start = std::chrono::steady_clock::now();
  const std::string head = "GET /second HTTP/1.1\r\nHost: x\r\n";
  std::size_t sent = 0;
  while (sent < head.size() && dripping.send(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  EXPECT_TRUE(dripping.closedWithin(3s));
  // Closed at the header bound from the first byte, long before the idle bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_LT(sent, head.size());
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
    const std::string key = testing_support::reencodeKey(pki.serverKeyPEM, c.traditional);
    EXPECT_NE(
        key.find(c.traditional ? (c.options.rsaServerKey ? "RSA PRIVATE KEY" : "EC PRIVATE KEY")
                               : "-----BEGIN PRIVATE KEY"),
        std::string::npos);
    RunningServer server(echoRoutes(), {}, &pki, key);
    client::IssuerClient https(std::make_shared<client::CurlTransport>(
        client::CurlSettings{.http2 = false, .trustedRootsPEM = pki.caCertPEM}));
    auto r = awaitTask(https.send(
        client::Request{.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/tls?a=1"}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->body, "GET /tls a=1") << c.name;
  }
}

TEST(ServerTest, CertificateAndKeyFailures) {
  const auto pki = testing_support::TestPki::make();
  const auto other = testing_support::TestPki::make("other");
  const auto cert = testing_support::writeTempFile(pki.serverCertPEM);
  const auto key = testing_support::writeTempFile(pki.serverKeyPEM);
  const auto otherKey = testing_support::writeTempFile(other.serverKeyPEM);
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

// Hostile browsers: each one is cut off by a bound, while a well-behaved
// browser keeps being served and the server's memory stays bounded.
namespace morvane::server {
namespace {

using testing_support::residentKiB;

// A well-behaved browser: one request on a fresh connection, answered fast.
void expectServed(unsigned short port, std::chrono::milliseconds within = 2s) {
  SCOPED_TRACE("a well-behaved browser");
  Conn good(port);
  ASSERT_TRUE(good.send("GET /good HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_NE(good.readResponses(1, within).find("GET /good a="), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, within);
}

// The header bound covers the header block as a whole: a browser that drips
// bytes fast enough to look alive is still cut off when it runs out.
TEST(HostileBrowserTest, HeadersDrippedAByteAtATime) {
  ServerLimits limits;
  limits.headerTimeout = 1s;
  RunningServer server(echoRoutes(), limits);

  // Slow but complete within the bound: still a request.
  Conn slow(server.port());
  for (const char c : std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")) {
    ASSERT_TRUE(slow.send(std::string(1, c)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(slow.readResponses(1).find("GET /slow a="), std::string::npos);

  // An endless field, a byte every 50 ms.
  Conn loris(server.port());
  ASSERT_TRUE(loris.send("GET / HTTP/1.1\r\nHost: x\r\nX-Drip: "));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  bool othersServed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 8s) {
    closed = loris.closedWithin(50ms) || !loris.send("a");
    if (!othersServed && std::chrono::steady_clock::now() - start > 300ms) {
      expectServed(server.port());
      othersServed = true;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(loris.received(), "");  // a request that never ended gets no answer
  EXPECT_TRUE(othersServed);
}

// A chunked body announces no length: reading stops at the limit, the reply
// goes out and the connection closes, however much the browser would send.
TEST(HostileBrowserTest, EndlessChunkedBodiesAreCutAtTheirLimit) {
  RunningServer server(echoRoutes());
  struct Case {
    std::string name, contentType;
  };
  const Case cases[] = {
      {"Form", "application/x-www-form-urlencoded"},  // read up to 10 MiB
      {"Other", "application/octet-stream"},          // skipped up to 256 KiB
  };
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  constexpr std::size_t kGiveUp = 256u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server.port());
    ASSERT_TRUE(conn.send("POST /f?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.contentType +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::size_t sent = 0;
    std::size_t offset = 0;
    for (;;) {
      const long n = conn.sendSome(std::string_view(chunk).substr(offset), 2s);
      if (n <= 0 || sent > kGiveUp) break;
      sent += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
    }
    EXPECT_LT(sent, kGiveUp) << "the server read on and on";
    const std::string reply = conn.readResponses(1);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(reply.find("POST /f a=q"), std::string::npos);  // the body gave nothing
    EXPECT_TRUE(conn.closedWithin(5s));
    expectServed(server.port());
  }
}

// A request whose length two framings could disagree on is refused and its
// connection closed, so nothing behind it is ever taken for a request.
TEST(HostileBrowserTest, AmbiguousFramingIsRefused) {
  RunningServer server(echoRoutes());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string start = "POST /f HTTP/1.1\r\nHost: x\r\n";
  const std::string chunkedEnd = "0\r\n\r\n";
  struct Case {
    std::string name, fields, body;
  };
  const Case refused[] = {
      {"LengthThenChunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunkedEnd},
      {"ChunkedThenLength", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunkedEnd},
      {"ChunkedAfterTab", "Transfer-Encoding:\tchunked\r\nContent-Length: 5\r\n", chunkedEnd},
      {"ChunkedTwice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedEnd},
      {"SpaceBeforeColon", "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", chunkedEnd},
      {"GzipWithLength",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
       smuggled},
      {"ChunkedNotLastWithLength",
       "Transfer-Encoding: chunked, identity\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n",
       smuggled},
      {"IdentityAlone", "Transfer-Encoding: identity\r\n", ""},
      {"ChunkedNotLastAlone", "Transfer-Encoding: chunked, gzip\r\n", ""},
      {"DifferingLengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "a=b&c"},
      {"DifferingLengthsInOneField", "Content-Length: 5, 6\r\n", "a=b&c"},
      {"SignedLength", "Content-Length: +5\r\n", "a=b&c"},
      {"NegativeLength", "Content-Length: -5\r\n", ""},
      {"HexLength", "Content-Length: 0x5\r\n", "a=b&c"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(start + c.fields + "\r\n" + c.body + smuggled));
    EXPECT_TRUE(conn.closedWithin(5s));
    const std::string& got = conn.received();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(Conn::completeResponses(got), 1) << got;
    EXPECT_EQ(got.find("/smuggled"), std::string::npos) << got;
  }
  // The same length said twice is one length.
  const Case accepted[] = {
      {"SameLengthTwice", "Content-Length: 5\r\nContent-Length: 5\r\n", "a=b&c"},
      {"SameLengthListed", "Content-Length: 5, 5\r\n", "a=b&c"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(start + "Content-Type: application/x-www-form-urlencoded\r\n" + c.fields +
                          "\r\n" + c.body + smuggled));
    const std::string got = conn.readResponses(2);
    EXPECT_NE(got.find("POST /f a=b"), std::string::npos) << got;
    EXPECT_NE(got.find("GET /smuggled a="), std::string::npos) << got;
  }
}

// A browser that writes requests and never reads the answers: the server
// answers until its writes block, then reads no further, so the flood stops
// at what the sockets hold instead of piling up in the server's memory.
TEST(HostileBrowserTest, PipelinedFloodWithoutReading) {
  // Requests and answers of 4 KiB: the sockets' buffers fill with a few
  // thousand of each.
  const std::string pad(4000, 'p');
  RouteTable routes = echoRoutes();
  ASSERT_TRUE(routes.handle(
      "/inline", [pad](Reply& reply, Request& request) { reply.body = request.path + " " + pad; }));
  ASSERT_TRUE(routes.handleAsync("/coroutine",
                                 [pad](Reply& reply, Request& request) -> support::Task<void> {
                                   reply.body = request.path + " " + pad;
                                   co_return;
                                 }));
  RunningServer server(std::move(routes));
  for (const std::string path : {"/inline", "/coroutine"}) {
    SCOPED_TRACE(path);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n";
    const std::size_t before = residentKiB();
    Conn flood(server.port());
    std::size_t sent = 0;
    std::size_t offset = 0;
    bool stalled = false;
    constexpr std::size_t kGiveUp = 512u << 20;
    while (sent < kGiveUp) {
      const long n = flood.sendSome(std::string_view(request).substr(offset), 500ms);
      if (n < 0) break;
      if (n == 0) {
        stalled = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % request.size();
    }
    // Under the sanitizers freed memory lingers in quarantine: the bound is loose.
    const std::size_t grown = residentKiB() - std::min(before, residentKiB());
    ASSERT_TRUE(stalled) << "sent " << sent << " bytes";
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LT(grown, 64u << 10) << "KiB";
    expectServed(server.port());

    // Reading now, the browser gets an answer to every whole request, in order.
    const int whole = static_cast<int>(sent / request.size());
    const std::string got = flood.readResponses(whole, 20s);
    EXPECT_EQ(Conn::completeResponses(got), whole) << "of " << sent << " bytes";
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = got.find("\r\n\r\n" + path + " ", at)) != std::string::npos;
         ++at)
      ++answers;
    EXPECT_EQ(answers, static_cast<std::size_t>(whole));
  }
}

// A browser that leaves in the middle of a large reply, or stops reading it:
// its session ends (at once, or at the write bound) and lets go of the reply.
TEST(HostileBrowserTest, BrowsersThatLeaveMidReply) {
  auto page = std::make_shared<const std::string>(32u << 20, 'p');
  // Each reply holds the page through a handle of its own: the last holder of
  // the reply to let go of it fulfils the promise of the case under way.
  std::mutex caseMutex;
  std::shared_ptr<std::promise<void>> letGo;
  RouteTable routes = echoRoutes();
  ASSERT_TRUE(routes.handle("/big", [page, &caseMutex, &letGo](Reply& reply, Request&) {
    std::shared_ptr<std::promise<void>> done;
    {
      std::lock_guard lock(caseMutex);
      done = letGo;
    }
    reply.sharedBody = std::shared_ptr<const std::string>(
        page.get(), [held = page, done](const std::string*) mutable {
          held.reset();
          done->set_value();
        });
  }));
  ServerLimits limits;
  limits.writeTimeout = 1s;
  RunningServer server(std::move(routes), limits);
  struct Case {
    std::string name;
    bool closes;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {{"Closes", true, 0ms}, {"StopsReading", false, 900ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<void> released;
    {
      std::lock_guard lock(caseMutex);
      letGo = std::make_shared<std::promise<void>>();
      released = letGo->get_future();
    }
    Conn browser(server.port());
    ASSERT_TRUE(browser.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(browser.readAtLeast(64 << 10, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(page.use_count(), 3);  // the reply being written holds it too
    const auto start = std::chrono::steady_clock::now();
    if (c.closes) browser.close();
    expectServed(server.port());
    ASSERT_EQ(released.wait_for(c.atLeast + 4s), std::future_status::ready);
    EXPECT_EQ(page.use_count(), 2);  // the test's and the route's
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    if (!c.closes) {
      EXPECT_TRUE(browser.closedWithin(2s));
      EXPECT_LT(browser.received().size(), page->size());
    }
  }
}

// Browsers that ask for large replies and do not read them: what the replies
// being sent hold together stays within one budget. Past it a reply goes as
// a short 503 and its connection ends; once a held reply is read, its share
// of the budget comes back.
TEST(HostileBrowserTest, RepliesWaitingToBeSentShareOneBudget) {
  constexpr std::size_t kPage = 16u << 20;
  RouteTable routes = echoRoutes();
  // A page of its own for every reply, as the token page is.
  ASSERT_TRUE(routes.handle("/big", [](Reply& reply, Request&) { reply.body.assign(kPage, 'p'); }));
  ServerLimits limits;
  limits.replyBudget = 40u << 20;  // two pages, less their allowances, and not a third
  limits.writeTimeout = 20s;
  RunningServer server(std::move(routes), limits);

  std::vector<std::unique_ptr<Conn>> browsers;
  for (int i = 0; i < 6; ++i) {
    browsers.push_back(std::make_unique<Conn>(server.port()));
    ASSERT_TRUE(browsers.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every browser has its answer's head: a page under way, or the refusal.
  int pages = 0, refused = 0;
  for (auto& b : browsers) {
    const std::string head = b->readAtLeast(200, 5s);
    if (head.starts_with("HTTP/1.1 200 OK\r\n")) {
      ++pages;
    } else {
      const std::string refusal = b->readResponses(1, 5s);
      EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refusal;
      EXPECT_NE(refusal.find("\r\nConnection: close\r\n"), std::string::npos) << refusal;
      EXPECT_TRUE(refusal.ends_with(
          "\r\n\r\n503 Service Unavailable: the server holds too many replies at once\n"))
          << refusal;
      EXPECT_TRUE(b->closedWithin(2s));
      ++refused;
    }
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(refused, 4);
  // Small replies are served meanwhile.
  expectServed(server.port());

  // The held pages read to their end give the budget back.
  for (auto& b : browsers) {
    if (b->received().starts_with("HTTP/1.1 200 OK\r\n")) {
      EXPECT_EQ(Conn::completeResponses(b->readResponses(1, 20s)), 1);
    }
  }
  browsers.clear();
  Conn again(server.port());
  ASSERT_TRUE(again.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string reply = again.readResponses(1, 20s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
  EXPECT_GE(reply.size(), kPage);
}

}  // namespace
}  // namespace morvane::server
