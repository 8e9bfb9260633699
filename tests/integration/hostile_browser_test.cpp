// Hostile browsers against the built binary and a fake issuer. Each case
// measures the binary from /proc (peak and current resident memory, threads,
// descriptors, whether it still runs) while the hostile input runs, and
// asserts a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_issuer.hpp"
#include "testing/process.hpp"
#include "testing/raw_connection.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing_support::BackgroundProcess;
using testing_support::FakeIssuer;
using testing_support::RawConnection;
using testing_support::RecordedRequest;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024;  // in KiB, as /proc counts
// ThreadSanitizer keeps shadow memory, several times each byte the binary
// touches; AddressSanitizer's is an eighth.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 5;
#else
constexpr std::size_t kShadowFactor = 1;
#endif

// What /proc tells of the binary at one moment.
struct Usage {
  std::size_t peakKiB, residentKiB, threads, descriptors;
};

Usage usageOf(int pid) {
  return {testing_support::peakResidentKiB(pid), testing_support::residentKiB(pid),
          testing_support::threadCount(pid), testing_support::openDescriptors(pid)};
}

std::ostream& operator<<(std::ostream& out, const Usage& u) {
  return out << "peak " << u.peakKiB / kMiB << " MiB, resident " << u.residentKiB / kMiB << " MiB, "
             << u.threads << " threads, " << u.descriptors << " descriptors";
}

// AddressSanitizer holds freed memory back from reuse (256 MiB of it by
// default) to catch use after free: what the binary holds is measured with
// a small quarantine, added to whatever options the run already has.
std::string sanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (given != nullptr ? std::string(given) + ":" : "") +
         "quarantine_size_mb=16";
}

// The binary, serving at a port of its own against a fake issuer whose
// discovery document names its /vesk followed by `authorization` as the
// authorization endpoint.
struct Served {
  FakeIssuer issuer;
  const std::string issuerURL = issuer.url() + "/vesk";
  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<BackgroundProcess> process;

  explicit Served(const std::string& authorization = "/auth", bool errorClosed = false) {
    const std::string authorizationEndpoint = issuerURL + authorization;
    issuer.on("/vesk/.well-known/openid-configuration",
              [u = issuerURL, a = authorizationEndpoint](const RecordedRequest&) {
                const nlohmann::json doc = {{"issuer", u},
                                            {"authorization_endpoint", a},
                                            {"token_endpoint", u + "/token"},
                                            {"jwks_uri", u + "/keys"}};
                return Reply{.body = doc.dump()};
              });
    const char* other = std::getenv("MORVANE_HOSTILE_BINARY");
    process = std::make_unique<BackgroundProcess>(
        other != nullptr && *other != '\0' ? other : MORVANE_BINARY,
        std::vector<std::string>{"--issuer", issuerURL, "--listen", base, "--redirect-uri",
                                 base + "/callback"},
        std::vector<std::string>{sanitizerOptions()}, errorClosed);
  }

  // Whether the binary answers GET / within 10 s of its start.
  bool ready() {
    for (int i = 0; i < 200; ++i) {
      if (process->wait(0) != -1 || process->endingSignal() != 0) return false;
      RawConnection probe(port);
      if (probe.connected()) {
        probe.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (probe.readResponses(1, 5s).starts_with("HTTP/1.1 200 OK\r\n")) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int pid() const { return process->pid(); }
  bool running() const { return process->wait(0) == -1 && process->endingSignal() == 0; }
};

// One exchange on a connection of its own.
std::string roundTrip(unsigned short port, const std::string& request,
                      std::chrono::milliseconds deadline = 10s) {
  RawConnection c(port);
  c.send(request);
  return c.readResponses(1, deadline);
}

// How long GET / takes on a connection of its own.
std::chrono::milliseconds timedLoginPage(unsigned short port) {
  const auto start = Clock::now();
  const std::string page = roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 80);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string bodyOf(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string headOf(const std::string& response) {
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

// Form bodies of five million empty fields, at the form limit, posted to the
// login and to the callback, one or two at once: the binary's memory grows by
// a small multiple of the bodies, the login page is served meanwhile, and
// the error page echoes only the beginning of the form.
TEST(HostileBrowserTest, FormBodiesOfTinyFields) {
  std::string body;
  body.reserve(10 << 20);
  while (body.size() < (10u << 20)) body += "a&";
  struct Case {
    std::string name;
    std::string path;
    int atOnce;
    std::string status;
    std::string bodyStart;  // of each reply
  };
  const std::string echo = R"(no refresh_token in request: map["a":["" "" "")";
  const Case cases[] = {
      // A POST's redirect has no body.
      {"Login", "/login", 1, "HTTP/1.1 303 See Other\r\n", ""},
      {"LoginTwoAtOnce", "/login", 2, "HTTP/1.1 303 See Other\r\n", ""},
      {"Callback", "/callback", 1, "HTTP/1.1 400 Bad Request\r\n", echo},
      {"CallbackTwoAtOnce", "/callback", 2, "HTTP/1.1 400 Bad Request\r\n", echo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.ready()) << served.process->err();
    const Usage before = usageOf(served.pid());

    std::vector<std::string> replies(c.atOnce);
    std::vector<std::thread> browsers;
    std::atomic<int> done = 0;
    const std::string request = "POST " + c.path +
                                " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < c.atOnce; ++i) {
      browsers.emplace_back([&, i] {
        replies[i] = roundTrip(served.port, request, 120s);
        ++done;
      });
    }
    // The login page while the forms are read and answered.
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    do {
      slowest = std::max(slowest, timedLoginPage(served.port));
      ++asked;
    } while (done < c.atOnce);
    for (auto& b : browsers) b.join();
    const Usage after = usageOf(served.pid());

    for (const std::string& reply : replies) {
      EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
      EXPECT_TRUE(bodyOf(reply).starts_with(c.bodyStart)) << bodyOf(reply).substr(0, 200);
      EXPECT_LT(reply.size(), 64u << 10);
    }
    if (c.path == "/callback") {
      EXPECT_TRUE(bodyOf(replies[0]).ends_with("... (form cut at 4096 bytes)\n"))
          << bodyOf(replies[0]).substr(bodyOf(replies[0]).size() - 80);
    }
    std::printf("%s: before %s; after %s; slowest login page %lld ms\n", c.name.c_str(),
                testing::PrintToString(before).c_str(), testing::PrintToString(after).c_str(),
                static_cast<long long>(slowest.count()));
    EXPECT_LT(slowest, 1s) << asked << " login pages asked for";
    EXPECT_LT(after.peakKiB - before.peakKiB, 64 * kMiB * kShadowFactor)
        << "before: " << before << "; after: " << after;
    EXPECT_LE(after.threads, before.threads + 2) << "before: " << before << "; after: " << after;
    EXPECT_TRUE(served.running());
  }
}

// What a browser sends comes back in error pages only in part, and a code or
// refresh token too long to be real never reaches the issuer. Twenty browsers
// that never read their replies: the binary holds nothing for them.
TEST(HostileBrowserTest, EchoesAndGrantInputsAreBounded) {
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string bodyStart;
  };
  const std::string cookie(1000000, '\x80');  // each byte quotes as four
  // Within the header block's and the form's limits.
  const std::string longCode(512 << 10, 'c');
  const std::string longRefresh(9 << 20, 'r');
  const Case cases[] = {
      {"StateCookie",
       "GET /callback?code=c&state=abc HTTP/1.1\r\nHost: x\r\nCookie: morvane_state=" + cookie +
           "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "expected state \"\\x80\\x80"},
      {"IssuerErrorBody",
       "GET /callback?code=c&state=S1 HTTP/1.1\r\nHost: x\r\nCookie: morvane_state=S1; "
       "morvane_pkce=V1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n",
       "failed to get token: oauth2: cannot fetch token: 400 Bad Request\nResponse: xxxx"},
      {"LongCode",
       "GET /callback?code=" + longCode +
           "&state=S1 HTTP/1.1\r\nHost: x\r\nCookie: morvane_state=S1; morvane_pkce=V1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "code in request is 524288 bytes long; at most 16384"},
      {"LongRefreshToken",
       "POST /callback HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(longRefresh.size() + 14) + "\r\n\r\nrefresh_token=" + longRefresh,
       "HTTP/1.1 400 Bad Request\r\n", "refresh_token in request is 9437184 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    // Two MiB of error, to either style of client authentication.
    served.issuer.on("/vesk/token", [](const RecordedRequest&) {
      return Reply{.status = 400, .body = std::string(2 << 20, 'x')};
    });
    ASSERT_TRUE(served.ready()) << served.process->err();
    const std::string reply = roundTrip(served.port, c.request, 30s);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    EXPECT_TRUE(bodyOf(reply).starts_with(c.bodyStart)) << bodyOf(reply).substr(0, 200);
    EXPECT_LT(reply.size(), 64u << 10);
    std::size_t tokenRequests = 0;
    for (const auto& r : served.issuer.requests()) tokenRequests += r.path == "/vesk/token";
    EXPECT_EQ(tokenRequests, c.name == "IssuerErrorBody" ? 2u : 0u);

    if (c.name.starts_with("Long")) continue;  // nothing of theirs is echoed
    // Browsers that send and never read: their replies fit the socket buffers.
    const Usage before = usageOf(served.pid());
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 20; ++i) {
      silent.push_back(std::make_unique<RawConnection>(served.port));
      ASSERT_TRUE(silent.back()->send(c.request));
    }
    std::this_thread::sleep_for(c.name == "IssuerErrorBody" ? 3s : 1s);
    const Usage after = usageOf(served.pid());
    std::printf("%s: reply %zu bytes; 20 silent browsers: before %s; after %s\n", c.name.c_str(),
                reply.size(), testing::PrintToString(before).c_str(),
                testing::PrintToString(after).c_str());
    EXPECT_LT(after.residentKiB - std::min(after.residentKiB, before.residentKiB),
              64 * kMiB * kShadowFactor)
        << "before: " << before << "; after: " << after;
    EXPECT_TRUE(served.running());
  }
}

// Twenty connections, each sending a header block near the byte limit, then
// left open and idle: one of 200,000 tiny fields (refused, 431), one of a
// few large fields (served): what the binary holds for them stays bounded.
TEST(HostileBrowserTest, IdleConnectionsAfterLargeHeaderBlocks) {
  std::string tiny;
  for (int i = 0; i < 200000; ++i) tiny += "a:1\r\n";
  std::string large;
  for (int i = 0; i < 90; ++i)
    large += "X-Large-" + std::to_string(i) + ": " + std::string(11000, 'v') + "\r\n";
  struct Case {
    std::string name;
    std::string fields;
    std::string status;
    bool closed;
  };
  const Case cases[] = {
      {"TinyFields", tiny, "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
      {"LargeFields", large, "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.ready()) << served.process->err();
    const Usage before = usageOf(served.pid());
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n";
    ASSERT_LT(request.size(), 1u << 20);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<RawConnection>(served.port));
      // A refused block may be answered, and its connection closed, before
      // the whole of it is sent: the send then fails, the answer stays.
      const bool sent = idle.back()->send(request);
      if (!c.closed) {
        ASSERT_TRUE(sent) << i;
      }
      const std::string reply = idle.back()->readResponses(1, 10s);
      EXPECT_TRUE(reply.starts_with(c.status)) << i << ": " << reply.substr(0, 80);
      if (c.closed) {
        EXPECT_TRUE(idle.back()->closedWithin(5s)) << i;
      }
    }
    std::this_thread::sleep_for(200ms);
    const Usage after = usageOf(served.pid());
    std::printf("%s: before %s; after %s\n", c.name.c_str(), testing::PrintToString(before).c_str(),
                testing::PrintToString(after).c_str());
    EXPECT_LT(after.peakKiB - before.peakKiB, 48 * kMiB * kShadowFactor)
        << "before: " << before << "; after: " << after;
    EXPECT_LT(after.residentKiB - std::min(after.residentKiB, before.residentKiB),
              48 * kMiB * kShadowFactor)
        << "before: " << before << "; after: " << after;
    EXPECT_LE(after.threads, before.threads) << "before: " << before << "; after: " << after;
    EXPECT_LE(after.descriptors, before.descriptors + (c.closed ? 0 : 20))
        << "before: " << before << "; after: " << after;
    EXPECT_LT(timedLoginPage(served.port), 1s);
    EXPECT_TRUE(served.running());
  }
}

// Two thousand connections, each sending 1 MB of a header block that never
// ends: together they hold a bounded amount (past it the newest are refused
// with 503, while the oldest go on), the login page is served meanwhile, and
// once they are gone the memory comes back.
TEST(HostileBrowserTest, UnterminatedHeadsShareOneBudget) {
  constexpr int kConnections = 2000;
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() < 1'000'000; ++i)
    head += "X-Large-" + std::to_string(i) + ": " + std::string(11000, 'v') + "\r\n";
  ASSERT_LT(head.size(), 1u << 20);
  Served served;
  ASSERT_TRUE(served.ready()) << served.process->err();
  const int pid = served.pid();
  const Usage idle = usageOf(pid);

  std::vector<std::unique_ptr<RawConnection>> heads;
  Usage most = idle;
  for (int i = 0; i < kConnections; ++i) {
    heads.push_back(std::make_unique<RawConnection>(served.port));
    ASSERT_TRUE(heads.back()->connected()) << i;
    (void)heads.back()->send(head);  // fails once the binary refused and closed it
    if (i % 100 == 0) {
      const Usage now = usageOf(pid);
      most.peakKiB = std::max(most.peakKiB, now.peakKiB);
      most.residentKiB = std::max(most.residentKiB, now.residentKiB);
    }
  }
  // Once the binary has read what it will (a clock tick at most in 100 ms),
  // the heads it holds leave the login page unhindered.
  for (std::size_t cpu = testing_support::cpuTicks(pid), was = 0; cpu > was + 1;) {
    std::this_thread::sleep_for(100ms);
    was = std::exchange(cpu, testing_support::cpuTicks(pid));
  }
  const std::chrono::milliseconds page = timedLoginPage(served.port);
  int refused = 0, waiting = 0;
  for (auto& c : heads) {
    const std::string& got = c->readArrived();
    if (got.empty()) {
      ++waiting;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.substr(0, 80);
      EXPECT_NE(bodyOf(got).find("503 Service Unavailable: the server holds too many requests "
                                 "at once"),
                std::string::npos)
          << bodyOf(got);
      ++refused;
    }
  }
  const Usage held = usageOf(pid);
  most.peakKiB = std::max(most.peakKiB, held.peakKiB);

  heads.clear();
  // The memory comes back once the server is quiet (it looks every 2 s).
  Usage after = usageOf(pid);
  for (auto start = Clock::now(); Clock::now() - start < 10s; after = usageOf(pid)) {
    if (after.residentKiB < idle.residentKiB + 64 * kMiB) break;
    std::this_thread::sleep_for(250ms);
  }
  std::printf(
      "%d unterminated heads: %d waiting, %d refused; login page %lld ms; idle %s; "
      "most %s; held %s; after %s\n",
      kConnections, waiting, refused, static_cast<long long>(page.count()),
      testing::PrintToString(idle).c_str(), testing::PrintToString(most).c_str(),
      testing::PrintToString(held).c_str(), testing::PrintToString(after).c_str());
  EXPECT_TRUE(served.running());
  EXPECT_GT(waiting, 50) << "the oldest heads go on";
  EXPECT_GT(refused, kConnections / 2) << "the newest are refused";
  EXPECT_LT(page, 1s);
  EXPECT_LT(most.peakKiB - idle.peakKiB, 384 * kMiB * kShadowFactor);
  EXPECT_LT(after.residentKiB - std::min(after.residentKiB, idle.residentKiB),
            64 * kMiB * kShadowFactor);
}

// What the binary writes in a header field never carries CR, LF or NUL, nor
// passes the writer's length, whatever its source: such a reply is a 500 that
// says why, on a connection that goes on.
TEST(HostileBrowserTest, RepliesNeverCarryAnInjectedOrOverlongField) {
  struct Case {
    std::string name;
    std::string authorization;  // the endpoint, after the issuer's /vesk
    std::string target;
    std::string fault;  // in the 500's body
  };
  const Case cases[] = {
      {"CRLFFromTheIssuer", "/auth\r\nSet-Cookie: injected=1\r\nX-Injected: 1", "/login",
       "500 Internal Server Error: reply header field Location holds CR, LF or NUL"},
      {"LFFromTheIssuer", "/auth\nSet-Cookie: injected=1", "/login",
       "500 Internal Server Error: reply header field Location holds CR, LF or NUL"},
      {"LocationPast64KiB", "/auth", "/login?extra_scopes=" + std::string(70000, 's'),
       "500 Internal Server Error: reply header field Location is "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = std::make_unique<Served>(c.authorization);
    if (!served->ready()) {
      // A discovery document that names such an endpoint may be refused at
      // start-up instead: then nothing is served at all, and it says why.
      EXPECT_NE(served->process->wait(10000), 0) << served->process->err();
      EXPECT_NE(served->process->err().find("authorization_endpoint"), std::string::npos)
          << served->process->err();
      continue;
    }
    const Usage before = usageOf(served->pid());
    RawConnection browser(served->port);
    ASSERT_TRUE(browser.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = browser.readResponses(1, 10s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n"))
        << reply.substr(0, 300);
    EXPECT_TRUE(bodyOf(reply).starts_with(c.fault)) << bodyOf(reply);
    EXPECT_EQ(headOf(reply).find("injected"), std::string::npos) << headOf(reply);
    EXPECT_EQ(headOf(reply).find("Location"), std::string::npos) << headOf(reply);
    EXPECT_LT(reply.size(), 1024u);
    // The connection goes on.
    ASSERT_TRUE(browser.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(browser.readResponses(2, 10s).find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    const Usage after = usageOf(served->pid());
    EXPECT_LE(after.threads, before.threads) << "before: " << before << "; after: " << after;
    EXPECT_TRUE(served->running());
  }
}

// Request targets beginning with "//" are paths: the route table sends every
// non-canonical one to its canonical path.
TEST(HostileBrowserTest, DoubleSlashTargetsAreRedirected) {
  Served served;
  ASSERT_TRUE(served.ready()) << served.process->err();
  struct Case {
    std::string target, location;
  };
  const Case cases[] = {
      {"//login", "/login"},
      {"//login?extra_scopes=x", "/login?extra_scopes=x"},
      {"///callback", "/callback"},
      {"//evil.test/login", "/evil.test/login"},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    const std::string reply =
        roundTrip(served.port, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 301 Moved Permanently\r\n"))
        << c.target << ": " << reply.substr(0, 200);
    EXPECT_NE(headOf(reply).find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
        << c.target << ": " << headOf(reply);
  }
  EXPECT_TRUE(served.running());
}

// Another site's page can make a browser POST to the login or the callback;
// the browser says so, and the binary refuses. Scripts that send neither
// field, and the issuer's redirect back (a GET), are served as before.
TEST(HostileBrowserTest, CrossSitePOSTsAreRefused) {
  Served served;
  ASSERT_TRUE(served.ready()) << served.process->err();
  const std::string host = "127.0.0.1:" + std::to_string(served.port);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
  struct Case {
    std::string name;
    std::string method, path, fields = {}, body = {};
    std::string status;
    std::string bodyStart = {};
  };
  const Case cases[] = {
      {.name = "LoginCrossSite",
       .method = "POST",
       .path = "/login",
       .fields = "Sec-Fetch-Site: cross-site\r\n",
       .body = "extra_scopes=x",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-site POST refused: Sec-Fetch-Site is \"cross-site\""},
      {.name = "RefreshCrossSite",
       .method = "POST",
       .path = "/callback",
       .fields = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n",
       .body = "refresh_token=r1",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-site POST refused"},
      {.name = "RefreshOtherOrigin",
       .method = "POST",
       .path = "/callback",
       .fields = "Origin: http://evil.test\r\n",
       .body = "refresh_token=r1",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-origin POST refused: Origin \"http://evil.test\" is not "
                    "\"http://" +
                    host + "\""},
      // The token page's forms about a token go where the refresh form goes.
      {.name = "IntrospectCrossSite",
       .method = "POST",
       .path = "/callback",
       .fields = "Sec-Fetch-Site: cross-site\r\n",
       .body = "token=t&token_type_hint=access_token&token_action=introspect",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-site POST refused"},
      {.name = "RevokeOtherOrigin",
       .method = "POST",
       .path = "/callback",
       .fields = "Origin: http://evil.test\r\n",
       .body = "token=t&token_type_hint=refresh_token&token_action=revoke",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-origin POST refused: Origin \"http://evil.test\""},
      {.name = "IntrospectSameOrigin",
       .method = "POST",
       .path = "/callback",
       .fields = "Sec-Fetch-Site: same-origin\r\n",
       .body = "token=t&token_action=introspect",
       .status = "400 Bad Request",
       .bodyStart = "the issuer has no introspection_endpoint"},
      {.name = "LoginOriginNull",
       .method = "POST",
       .path = "/login",
       .fields = "Origin: null\r\n",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-origin POST refused: Origin \"null\""},
      {.name = "LoginSameOrigin",
       .method = "POST",
       .path = "/login",
       .fields = "Origin: http://" + host + "\r\n",
       .status = "303 See Other"},
      {.name = "LoginSameOriginFetch",
       .method = "POST",
       .path = "/login",
       .fields = "Sec-Fetch-Site: same-origin\r\n",
       .status = "303 See Other"},
      {.name = "LoginNeitherField", .method = "POST", .path = "/login", .status = "303 See Other"},
      {.name = "RefreshNeitherField",
       .method = "POST",
       .path = "/callback",
       .status = "400 Bad Request",
       .bodyStart = "no refresh_token in request: map[]"},
      // A link or an image on another site would start a login just the same.
      {.name = "LoginGETCrossSite",
       .method = "GET",
       .path = "/login?extra_params=prompt%3Dnone",
       .fields = "Sec-Fetch-Site: cross-site\r\n",
       .status = "403 Forbidden",
       .bodyStart = "403 Forbidden: cross-site GET refused: Sec-Fetch-Site is \"cross-site\""},
      {.name = "LoginGETTypedAddress",
       .method = "GET",
       .path = "/login?extra_params=prompt%3Dnone",
       .fields = "Sec-Fetch-Site: none\r\n",
       .status = "303 See Other"},
      {.name = "CallbackGETFromTheIssuer",
       .method = "GET",
       .path = "/callback?error=access_denied",
       .fields = "Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.test\r\n",
       .status = "400 Bad Request",
       .bodyStart = "access_denied: "},
  };
  for (const Case& c : cases) {
    std::string request =
        c.method + " " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.fields;
    if (c.method == "POST") request += form + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n" + c.body;
    const std::string reply = roundTrip(served.port, request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + "\r\n"))
        << c.name << ": " << reply.substr(0, 200);
    EXPECT_TRUE(bodyOf(reply).starts_with(c.bodyStart)) << c.name << ": " << bodyOf(reply);
    if (c.status.starts_with("403")) {
      EXPECT_EQ(headOf(reply).find("Set-Cookie"), std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(served.running());
}

// A header line folded onto the one before it (obs-fold) is refused: the
// binary would join the lines, a proxy in front might not, and the two would
// then disagree on where the next request begins.
TEST(HostileBrowserTest, FoldedHeaderLinesAreRefused) {
  Served served;
  ASSERT_TRUE(served.ready()) << served.process->err();
  const std::string next = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string cases[] = {
      "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + next,
      "GET / HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n" + next,
  };
  for (const std::string& request : cases) {
    RawConnection c(served.port);
    ASSERT_TRUE(c.send(request));
    // One answer, then the end of the connection: the pipelined request is not served.
    const std::string reply = c.readResponses(2, 3s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_EQ(RawConnection::completeResponses(reply), 1) << reply;
    EXPECT_EQ(reply.find("Location"), std::string::npos) << reply;
  }
  EXPECT_TRUE(served.running());
}

// Standard error closed from the start: the first log line fails where it is
// written, and the binary serves on.
TEST(HostileBrowserTest, ClosedStandardErrorDoesNotEndTheBinary) {
  Served served("", /*errorClosed=*/true);
  ASSERT_TRUE(served.ready()) << "ended by signal " << served.process->endingSignal()
                              << ", exit status " << served.process->wait(0);
  EXPECT_LT(timedLoginPage(served.port), 1s);
  EXPECT_TRUE(served.running()) << "ended by signal " << served.process->endingSignal();
}

}  // namespace
}  // namespace morvane
