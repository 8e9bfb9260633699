// The built binary against an issuer that means harm: documents nested beyond
// any reader's stack, key sets without end, redirects that would take secrets
// or keys elsewhere, endpoints that would split a header. Each case runs while
// /proc watches the binary, and must end in an error reply within a bound of
// time and memory, with the binary still serving.
//
// MORVANE_HOSTILE_BINARY names another build to run the table against (to
// compare figures); the figures of each case go to standard output.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "client/curl_transport.hpp"
#include "jose/base64url.hpp"
#include "testing/await.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"
#include "testing/process.hpp"
#include "testing/raw_connection.hpp"
#include "testing/test_pki.hpp"

using morvane::testing_support::awaitTask;

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing_support::BackgroundProcess;
using testing_support::FakeIssuer;
using testing_support::RawConnection;
using testing_support::RecordedRequest;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;

// What one hostile exchange may cost the binary: resident memory (its peak
// included) and the time until the browser has its answer.
constexpr std::size_t kGrowthBoundKiB = 128 << 10;
constexpr auto kReplyBound = 40s;

const std::string kSecret = "s3cret-of-the-client";

std::string binary() {
  const char* other = std::getenv("MORVANE_HOSTILE_BINARY");
  return other != nullptr && *other != '\0' ? other : MORVANE_BINARY;
}

std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::int64_t inAnHour() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

const testing_support::TestSigner& signer() {
  static const testing_support::TestSigner key("RS256", "k1");
  return key;
}

const testing_support::TestPki& pki() {
  static const testing_support::TestPki made = testing_support::TestPki::make();
  return made;
}

std::string tokenReply(const std::string& idTokenJSON) {
  return R"({"access_token":"at","token_type":"Bearer","id_token":)" + idTokenJSON + "}";
}

// An issuer that completes logins until a case arms one of its endpoints, and
// a second origin (plain HTTP) that a redirect may point at.
struct Rig {
  std::unique_ptr<FakeIssuer> issuer;
  FakeIssuer elsewhere;
  std::string url;
  std::string claims;   // claims that pass every check but the signature's
  std::string idToken;  // those claims, signed

  explicit Rig(bool tls) {
    issuer = tls ? std::make_unique<FakeIssuer>(FakeIssuer::Options{.tls = true, .pki = &pki()})
                 : std::make_unique<FakeIssuer>();
    url = issuer->url() + "/vesk";
    claims = R"({"iss":")" + url + R"(","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" +
             std::to_string(inAnHour()) + "}";
    idToken = signer().sign(claims);
    issuer->on("/vesk/.well-known/openid-configuration", [u = url](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = R"({"issuer":")" + u + R"(","authorization_endpoint":")" + u +
                           R"(/auth","token_endpoint":")" + u + R"(/token","jwks_uri":")" + u +
                           R"(/keys","userinfo_endpoint":")" + u + R"(/userinfo"})"};
    });
    userInfo([](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"sub":"demo"})"};
    });
    tokenEndpoint([t = idToken](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = tokenReply('"' + t + '"')};
    });
    keySet([](const RecordedRequest&) {
      return Reply{.body = nlohmann::json{{"keys", {signer().publicJWK()}}}.dump()};
    });
    elsewhere.onAny([](const RecordedRequest&) { return Reply{.body = "elsewhere"}; });
  }

  void tokenEndpoint(FakeIssuer::Handler h) { issuer->on("/vesk/token", std::move(h)); }
  void userInfo(FakeIssuer::Handler h) { issuer->on("/vesk/userinfo", std::move(h)); }
  // Every code exchange succeeds: its ID token carries the nonce of the login
  // whose code verifier the request presents.
  void loginsSucceed() {
    // The handler keeps a copy of the claims: it may run while the rig goes.
    tokenEndpoint([c = claims](const RecordedRequest& r) {
      const std::size_t at = r.body.find("code_verifier=");
      const std::string verifier = at == std::string::npos
                                       ? std::string()
                                       : r.body.substr(at + 14, r.body.find('&', at) - at - 14);
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = tokenReply('"' + signWithNonce(c, nonceFor(verifier)) + '"')};
    });
  }
  // The ID token of the login whose nonce is given: the rig's claims with it, signed.
  std::string idTokenFor(const std::string& nonce) const { return signWithNonce(claims, nonce); }
  static std::string signWithNonce(std::string claims, const std::string& nonce) {
    claims.insert(claims.size() - 1, R"(,"nonce":")" + nonce + "\"");
    return signer().sign(claims);
  }
  void keySet(FakeIssuer::Handler h) { issuer->on("/vesk/keys", std::move(h)); }
  // The issuer requires every login to be pushed to /vesk/par, and has
  // /vesk/introspect and /vesk/revoke; a case sets their answers.
  void formEndpoints() {
    issuer->on("/vesk/.well-known/openid-configuration", [u = url](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = R"({"issuer":")" + u + R"(","authorization_endpoint":")" + u +
                           R"(/auth","token_endpoint":")" + u + R"(/token","jwks_uri":")" + u +
                           R"(/keys","pushed_authorization_request_endpoint":")" + u +
                           R"(/par","require_pushed_authorization_requests":true,)" +
                           R"("introspection_endpoint":")" + u + R"(/introspect",)" +
                           R"("revocation_endpoint":")" + u + R"(/revoke"})"};
    });
  }
  void tokenWithID(std::string idTokenJSON) {
    tokenEndpoint([body = tokenReply(idTokenJSON)](const RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
    });
  }
  std::string elsewhereURL(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(elsewhere.port()) +
           std::string(path);
  }
};

// A JSON object of about `size` bytes whose "x" is a list of empty strings:
// each element indents to a line of its own, and each of its quotes escapes
// to five bytes on the page.
std::string quotesDocument(std::size_t size) {
  std::string body = R"({"sub":"demo","x":[)";
  while (body.size() < size - 8) body += "\"\",";
  body.back() = ']';
  body += "}";
  return body;
}

// What /proc shows of the binary.
struct Figures {
  std::size_t peakKiB = 0, residentKiB = 0, threads = 0, descriptors = 0;
  static Figures of(int pid) {
    return {testing_support::peakResidentKiB(pid), testing_support::residentKiB(pid),
            testing_support::threadCount(pid), testing_support::openDescriptors(pid)};
  }
};

// After a burst the binary gives its memory back: within `withinKiB` of its
// idle figure 10 s at most after the burst ended. A sanitizer's allocator
// keeps freed memory by rules of its own: there the figure is only shown
// (scripts/test runs these cases against a plain build too).
void expectMemoryBack(const std::string& what, int pid, const Figures& idle,
                      std::size_t withinKiB) {
  std::size_t resident = testing_support::residentKiB(pid);
  for (auto start = Clock::now();
       resident > idle.residentKiB + withinKiB && Clock::now() - start < 10s;
       resident = testing_support::residentKiB(pid)) {
    std::this_thread::sleep_for(250ms);
  }
  const std::size_t held = resident - std::min(resident, idle.residentKiB);
  const bool sanitized = testing_support::underSanitizer(pid);
  std::cout << what << ": " << held << " KiB above idle after the burst"
            << (sanitized ? " (a sanitizer's allocator: not asserted)" : "") << "\n";
  if (!sanitized) {
    EXPECT_LE(held, withinKiB) << what;
  }
}

// One request and its whole response, over a fresh connection.
client::Response exchange(unsigned short port, const std::string& method, const std::string& path,
                          support::NameValuePairs headers = {},
                          std::optional<std::string> body = std::nullopt) {
  client::CurlTransport transport(client::CurlSettings{.http2 = false});
  const client::Request request{.method = method,
                                .url = "http://127.0.0.1:" + std::to_string(port) + path,
                                .headers = std::move(headers),
                                .body = std::move(body),
                                .timeout = 10s};
  auto r = awaitTask(transport.roundTrip(request));
  // "listening on" is logged just before the socket opens: allow it a moment.
  for (int i = 0; i < 50 && !r; ++i) {
    std::this_thread::sleep_for(50ms);
    r = awaitTask(transport.roundTrip(request));
  }
  EXPECT_TRUE(r) << method << " " << path << ": " << r.error().message();
  return r ? *r : client::Response{};
}

// A fresh login: its state, the cookies that bind it to the browser, and the
// nonce its ID token must carry.
struct Login {
  std::string state, cookies, nonce;
};
Login startLogin(unsigned short port) {
  const client::Response login =
      exchange(port, "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "offline_access=yes");
  Login out;
  for (const auto& [name, value] : login.headers) {
    if (name != "Set-Cookie") continue;
    const std::string pair = value.substr(0, value.find(';'));
    out.cookies += (out.cookies.empty() ? "" : "; ") + pair;
    if (pair.starts_with("morvane_state=")) out.state = pair.substr(14);
  }
  const std::string_view location = login.header("Location");
  if (const std::size_t at = location.find("&nonce="); at != std::string_view::npos) {
    const std::string_view rest = location.substr(at + 7);
    out.nonce = rest.substr(0, rest.find('&'));
  }
  return out;
}

// The callback of a login, as its browser sends it.
std::string callbackRequest(const Login& login) {
  return "GET /cb?code=c1&state=" + login.state +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + login.cookies +
         "\r\nConnection: close\r\n\r\n";
}

bool allAnswered(const std::vector<std::unique_ptr<RawConnection>>& browsers) {
  return std::all_of(browsers.begin(), browsers.end(), [](const auto& b) {
    return RawConnection::completeResponses(b->received()) >= 1;
  });
}

// Reads the browsers' replies while /proc watches the binary, until each has
// one or kReplyBound passes; stops early once the binary died or its peak grew
// `growthKiB` past `peakBeforeKiB`, so that a failing build cannot take the
// machine with it.
void awaitReplies(std::vector<std::unique_ptr<RawConnection>>& browsers, BackgroundProcess& morvane,
                  std::size_t peakBeforeKiB, std::size_t growthKiB) {
  const auto start = Clock::now();
  std::size_t peakKiB = peakBeforeKiB;
  while (!allAnswered(browsers) && Clock::now() - start < kReplyBound &&
         morvane.state() == "running" && peakKiB - peakBeforeKiB < growthKiB) {
    for (auto& b : browsers) {
      if (RawConnection::completeResponses(b->received()) < 1) b->readResponses(1, 20ms);
    }
    peakKiB = std::max(peakKiB, testing_support::peakResidentKiB(morvane.pid()));
  }
}

struct HostileCase {
  std::string name;
  bool tls = false;
  std::function<void(Rig&)> arm;
  int browsers = 1;
  // The start of the callback reply's body (status 500), given the rig; for a
  // login that succeeds (status 200), the text of the page's UserInfo block.
  std::function<std::string(const Rig&)> reply;
  int status = 500;
  // The growth allowed: ThreadSanitizer shadows every byte a case touches
  // several times over, and a case that parses megabytes touches many.
  std::size_t growthKiB = kGrowthBoundKiB;
  // What the binary may still hold above its idle figure 10 s after the
  // replies (0: not measured).
  std::size_t heldAfterKiB = 0;
};

#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kTSanFactor = 3;
#else
constexpr std::size_t kTSanFactor = 1;
#endif

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileIssuerTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileIssuerTest, ErrorReplyWithinBounds) {
  const HostileCase& c = GetParam();
  Rig rig(c.tls);
  c.arm(rig);

  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"--issuer",       rig.url,      "--listen",        base,
                                   "--redirect-uri", base + "/cb", "--client-secret", kSecret};
  if (c.tls) {
    args.push_back("--issuer-root-ca");
    args.push_back(testing_support::writeTempFile(pki().caCertPEM));
  }
  // ASan's quarantine of freed memory would read as growth: a small one
  // leaves what the binary itself holds.
  BackgroundProcess morvane(binary(), args, {"ASAN_OPTIONS=quarantine_size_mb=16"});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
  const int pid = morvane.pid();

  std::vector<Login> logins;
  for (int i = 0; i < c.browsers; ++i) {
    logins.push_back(startLogin(port));
    ASSERT_FALSE(logins.back().state.empty());
  }
  ASSERT_EQ(exchange(port, "GET", "/").status, 200);
  const Figures before = Figures::of(pid);

  std::vector<std::unique_ptr<RawConnection>> browsers;
  for (const Login& login : logins) {
    browsers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(browsers.back()->send(callbackRequest(login)));
  }
  const auto start = Clock::now();
  awaitReplies(browsers, morvane, before.peakKiB, c.growthKiB);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_EQ(morvane.state(), "running") << morvane.err().substr(0, 4000);
  const Figures after = Figures::of(pid);
  std::cout << c.name << ": peak " << before.peakKiB << " -> " << after.peakKiB << " KiB, resident "
            << before.residentKiB << " -> " << after.residentKiB << " KiB, threads "
            << before.threads << " -> " << after.threads << ", descriptors " << before.descriptors
            << " -> " << after.descriptors << ", " << took.count() << " ms\n";

  EXPECT_LT(after.peakKiB - before.peakKiB, c.growthKiB);
  EXPECT_LT(after.residentKiB - std::min(after.residentKiB, before.residentKiB), c.growthKiB);
  ASSERT_TRUE(allAnswered(browsers)) << "no reply within " << took.count() << " ms";
  for (const auto& b : browsers) {
    const std::string& response = b->received();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << response.substr(0, 200);
    const std::size_t bodyAt = response.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    const std::string body = response.substr(bodyAt + 4);
    if (c.status == 500) {
      EXPECT_TRUE(body.starts_with(c.reply(rig))) << body.substr(0, 2000);
    } else {
      EXPECT_NE(body.find("<p> UserInfo: <pre><code>" + c.reply(rig) + "</code>"),
                std::string::npos)
          << body.substr(0, 4000);
    }
    // The body is the bounded message, or the page with its bounded blocks
    // (the issuer checks among them), never the issuer's document.
    EXPECT_LT(body.size(), c.status == 500 ? 4096u : 16384u);
  }

  if (c.heldAfterKiB != 0) {
    browsers.clear();
    expectMemoryBack(c.name, pid, before, c.heldAfterKiB);
  }

  // Still serving, with no thread more than its I/O threads, nor a
  // descriptor per byte received.
  EXPECT_EQ(exchange(port, "GET", "/").status, 200);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.descriptors, before.descriptors + 4 * static_cast<std::size_t>(c.browsers) + 4);

  // No request reached the other origin: neither the secret nor a key-set fetch.
  for (const RecordedRequest& r : rig.elsewhere.requests()) {
    ADD_FAILURE() << "the other origin received " << r.method << " " << r.target
                  << (r.header("Authorization").empty() ? "" : " with Authorization")
                  << (r.body.find("client_secret") == std::string::npos ? ""
                                                                        : " with client_secret");
  }
}

std::string verifyError(const std::string& cause) {
  return "failed to verify ID token: " + cause;
}

std::string keysError(const std::string& cause) {
  return verifyError("failed to verify signature: fetching keys " + cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileIssuerTest,
    testing::Values(
        HostileCase{.name = "NestedIDToken",
                    .arm = [](Rig& r) { r.tokenWithID(nestedArrays(100000)); },
                    .reply =
                        [](const Rig&) {
                          return std::string(
                              "failed to get token: JSON nested deeper than 64 levels");
                        }},
        HostileCase{
            .name = "NestedClaim",
            .arm =
                [](Rig& r) {
                  const std::string claims = R"({"iss":")" + r.url + R"(","aud":"morvane","exp":)" +
                                             nestedArrays(100000) + "}";
                  r.tokenWithID('"' + signer().sign(claims) + '"');
                },
            .reply =
                [](const Rig&) {
                  return verifyError(
                      "oidc: failed to unmarshal claims: JSON nested deeper than 64 levels");
                }},
        HostileCase{.name = "NestedHeaderMember",
                    .arm =
                        [](Rig& r) {
                          const std::string header =
                              R"({"alg":"RS256","kid":"k1","jwk":)" + nestedArrays(100000) + "}";
                          r.tokenWithID('"' + jose::encodeBase64URL(header) + "." +
                                        jose::encodeBase64URL(r.claims) + ".c2ln\"");
                        },
                    .reply =
                        [](const Rig&) {
                          return verifyError(
                              "oidc: malformed jwt: failed to read protected header: JSON nested "
                              "deeper than 64 levels");
                        }},
        HostileCase{
            .name = "EndlessKeySet",
            .arm =
                [](Rig& r) {
                  r.keySet(
                      [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::endless}; });
                },
            .reply =
                [](const Rig&) {
                  return keysError(
                      "unable to read response body: response body larger than 1048576 bytes");
                }},
        // 100 MiB of markup, awaited by four browsers at once.
        HostileCase{
            .name = "HugeKeySet",
            .arm =
                [](Rig& r) {
                  r.keySet([](const RecordedRequest&) {
                    return Reply{.headers = {{"Content-Type", "text/html"}},
                                 .body = std::string(64 << 10, '<'),
                                 .repeat = 1600};
                  });
                },
            .browsers = 4,
            .reply =
                [](const Rig&) {
                  return keysError(
                      "unable to read response body: response body larger than 1048576 bytes");
                }},
        HostileCase{.name = "TokenEndpointDowngrade",
                    .tls = true,
                    .arm =
                        [](Rig& r) {
                          r.tokenEndpoint([to = r.elsewhereURL("127.0.0.1", "/vesk/token")](
                                              const RecordedRequest&) {
                            return Reply{.status = 307, .headers = {{"Location", to}}};
                          });
                        },
                    .reply =
                        [](const Rig& r) {
                          return "failed to get token: Post \"" + r.url +
                                 "/token\": refusing to follow a redirect from https to http \"" +
                                 r.elsewhereURL("127.0.0.1", "/vesk/token") + "\"";
                        }},
        HostileCase{.name = "KeySetDowngrade",
                    .tls = true,
                    .arm =
                        [](Rig& r) {
                          r.keySet([to = r.elsewhereURL("127.0.0.1", "/vesk/keys")](
                                       const RecordedRequest&) {
                            return Reply{.status = 302, .headers = {{"Location", to}}};
                          });
                        },
                    .reply =
                        [](const Rig& r) {
                          return keysError("oidc: get keys failed Get \"" + r.url +
                                           "/keys\": refusing to follow a redirect from https to "
                                           "http \"" +
                                           r.elsewhereURL("127.0.0.1", "/vesk/keys") + "\"");
                        }},
        HostileCase{.name = "TokenEndpointToAnotherHost",
                    .arm =
                        [](Rig& r) {
                          r.tokenEndpoint([to = r.elsewhereURL("localhost", "/vesk/token")](
                                              const RecordedRequest&) {
                            return Reply{.status = 307, .headers = {{"Location", to}}};
                          });
                        },
                    .reply =
                        [](const Rig& r) {
                          return "failed to get token: Post \"" + r.url +
                                 "/token\": refusing to send the client secret to another "
                                 "origin \"" +
                                 r.elsewhereURL("localhost", "/vesk/token") + "\"";
                        }},
        // A head of 20,000 "a:" lines (80 KB; curl takes up to 300 KiB), to ten
        // browsers at once; the fake issuer's own cost of such heads sets the count.
        HostileCase{.name = "HeaderLineFlood",
                    .arm =
                        [](Rig& r) {
                          r.tokenEndpoint([](const RecordedRequest&) {
                            Reply reply{.headers = {{"Content-Type", "application/json"}},
                                        .body = tokenReply("null")};
                            reply.headers.resize(20000, {"a", ""});
                            return reply;
                          });
                        },
                    .browsers = 10,
                    .reply =
                        [](const Rig& r) {
                          return "failed to get token: Post \"" + r.url +
                                 "/token\": response header holds more than 100 fields or 65536 "
                                 "bytes of them";
                        },
                    .heldAfterKiB = 32 << 10},
        // The login succeeds; what UserInfo sends is bounded, and the page
        // says why there is no answer.
        HostileCase{.name = "UserInfoEndless",
                    .arm =
                        [](Rig& r) {
                          r.loginsSucceed();
                          r.userInfo([](const RecordedRequest&) {
                            return Reply{.headers = {{"Content-Type", "application/json"}},
                                         .fault = Reply::Fault::endless};
                          });
                        },
                    .browsers = 20,
                    .reply =
                        [](const Rig&) {
                          return std::string(
                              "failed to get userinfo: unable to read response body: response body "
                              "larger than 1048576 bytes");
                        },
                    .status = 200},
        HostileCase{.name = "UserInfoNested",
                    .arm =
                        [](Rig& r) {
                          r.loginsSucceed();
                          r.userInfo([](const RecordedRequest&) {
                            return Reply{.headers = {{"Content-Type", "application/json"}},
                                         .body = nestedArrays(500000)};
                          });
                        },
                    .browsers = 4,
                    .reply =
                        [](const Rig&) {
                          return std::string(
                              "failed to get userinfo: JSON nested deeper than 64 levels");
                        },
                    .status = 200},
        // A megabyte of small elements 60 levels deep: every one indents to a
        // line of its own, some 64 times its size, past the page's bound.
        HostileCase{.name = "UserInfoWideAndDeep",
                    .arm =
                        [](Rig& r) {
                          r.loginsSucceed();
                          r.userInfo([](const RecordedRequest&) {
                            std::string body = R"({"sub":"demo","x":)" + std::string(60, '[');
                            while (body.size() < (1 << 20) - 100) body += "1,";
                            body += "1" + std::string(60, ']') + "}";
                            return Reply{.headers = {{"Content-Type", "application/json"}},
                                         .body = std::move(body)};
                          });
                        },
                    .browsers = 5,
                    .reply =
                        [](const Rig&) {
                          return std::string(
                              "failed to get userinfo: indented text longer than 4194304 bytes");
                        },
                    .status = 200,
                    .growthKiB = kTSanFactor * kGrowthBoundKiB},
        // A megabyte of empty strings indents to 2.8 MB and escapes to twice
        // that: the bound counts what the page sends.
        HostileCase{.name = "UserInfoOfQuotes",
                    .arm =
                        [](Rig& r) {
                          r.loginsSucceed();
                          r.userInfo([](const RecordedRequest&) {
                            return Reply{.headers = {{"Content-Type", "application/json"}},
                                         .body = quotesDocument(1 << 20)};
                          });
                        },
                    .browsers = 5,
                    .reply =
                        [](const Rig&) {
                          return std::string(
                              "failed to get userinfo: indented text longer than 4194304 bytes "
                              "once escaped for the page");
                        },
                    .status = 200,
                    .growthKiB = kTSanFactor * kGrowthBoundKiB},
        // The access token stays with the endpoint's origin.
        HostileCase{.name = "UserInfoToAnotherOrigin",
                    .arm =
                        [](Rig& r) {
                          r.loginsSucceed();
                          r.userInfo([to = r.elsewhereURL("127.0.0.1", "/vesk/userinfo")](
                                         const RecordedRequest&) {
                            return Reply{.status = 307, .headers = {{"Location", to}}};
                          });
                        },
                    .reply =
                        [](const Rig& r) {
                          return "failed to get userinfo: Get &#34;" + r.url +
                                 "/userinfo&#34;: refusing to send the access token to another "
                                 "origin &#34;" +
                                 r.elsewhereURL("127.0.0.1", "/vesk/userinfo") + "&#34;";
                        },
                    .status = 200}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// An endpoint that would split the login redirect's header ends start-up.
// Pushed logins, introspections and revocations answered without end, nested
// past every reader's bound or at megabytes: every browser gets the bounded
// answer (a refused push sets no cookie), while the binary stays within the
// bound of a token answer's.
TEST(HostileFormAnswersTest, AnswersWithoutEndOrDepthAreBounded) {
  // What a browser posts, to which of the issuer's endpoints it leads, and
  // how the page's error begins.
  struct Form {
    std::string request;
    std::string path;
    int status;  // what the endpoint answers when it succeeds
    std::string prefix;
  };
  const auto post = [](std::string target, std::string body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const Form push{post("/login", "offline_access=yes"), "/vesk/par", 201,
                  "failed to push authorization request: oauth2: cannot push authorization "
                  "request: "};
  const Form introspect{
      post("/cb", "token=at-1&token_type_hint=access_token&token_action=introspect"),
      "/vesk/introspect", 200,
      "failed to introspect token: oauth2: cannot introspect token: "};
  const Form revoke{post("/cb", "token=rt-1&token_type_hint=refresh_token&token_action=revoke"),
                    "/vesk/revoke", 200, "failed to revoke token: oauth2: cannot revoke token: "};
  enum class Answer { endless, nested, hugeRequestURI, hugeErrorBody };
  const auto answer = [](Answer kind, int status) -> FakeIssuer::Handler {
    const auto json = [status](std::string body) {
      return [status, body = std::move(body)](const RecordedRequest&) {
        return Reply{
            .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
      };
    };
    switch (kind) {
      case Answer::endless:
        return [status](const RecordedRequest&) {
          return Reply{.status = status,
                       .headers = {{"Content-Type", "application/json"}},
                       .fault = Reply::Fault::endless};
        };
      case Answer::nested:
        return json(nestedArrays(500000));
      case Answer::hugeRequestURI:
        return json(R"({"request_uri":")" + std::string(4 << 20, 'u') + R"("})");
      case Answer::hugeErrorBody:
        return [](const RecordedRequest&) {
          return Reply{.status = 500, .body = std::string(64 << 10, 'x'), .repeat = 1024};
        };
    }
    return {};
  };
  const std::string hugeError = "500 Internal Server Error\nResponse: " + std::string(1024, 'x') +
                                "... (";
  struct Case {
    std::string name;
    const Form& form;
    Answer answer;
    int status;             // of the page
    std::string bodyStart;  // after the form's prefix for a 500
  };
  const Case cases[] = {
      {"PushEndless", push, Answer::endless, 500, "parse error"},
      {"PushNested", push, Answer::nested, 500, "JSON nested deeper than 64 levels"},
      {"PushHugeRequestURI", push, Answer::hugeRequestURI, 500, "parse error"},
      {"PushHugeErrorBody", push, Answer::hugeErrorBody, 500, hugeError},
      {"IntrospectionEndless", introspect, Answer::endless, 500, "parse error"},
      {"IntrospectionNested", introspect, Answer::nested, 500, "JSON nested deeper than 64 levels"},
      {"IntrospectionHugeErrorBody", introspect, Answer::hugeErrorBody, 500, hugeError},
      // A revocation's 200 is the whole answer: what follows it is not read
      // past the bound, and not needed.
      {"RevocationEndless", revoke, Answer::endless, 200,
       "<html>\n  <head>\n    <style>\n/* make pre wrap */"},
      {"RevocationHugeErrorBody", revoke, Answer::hugeErrorBody, 500, hugeError},
  };
  constexpr int kBrowsers = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    rig.formEndpoints();
    rig.issuer->on(c.form.path, answer(c.answer, c.form.status));
    const unsigned short port = testing_support::freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    BackgroundProcess morvane(binary(),
                              {"--issuer", rig.url, "--listen", base, "--redirect-uri",
                               base + "/cb", "--client-secret", kSecret},
                              {"ASAN_OPTIONS=quarantine_size_mb=16"});
    ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
    const int pid = morvane.pid();
    ASSERT_EQ(exchange(port, "GET", "/").status, 200);
    const Figures before = Figures::of(pid);

    std::vector<std::unique_ptr<RawConnection>> browsers;
    for (int i = 0; i < kBrowsers; ++i) {
      browsers.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(browsers.back()->send(c.form.request));
    }
    awaitReplies(browsers, morvane, before.peakKiB, kGrowthBoundKiB * kTSanFactor);
    ASSERT_EQ(morvane.state(), "running") << morvane.err().substr(0, 4000);
    const Figures after = Figures::of(pid);
    std::cout << c.name << ": peak " << before.peakKiB << " -> " << after.peakKiB
              << " KiB, threads " << before.threads << " -> " << after.threads << ", descriptors "
              << before.descriptors << " -> " << after.descriptors << "\n";
    EXPECT_LT(after.peakKiB - before.peakKiB, kGrowthBoundKiB * kTSanFactor);
    ASSERT_TRUE(allAnswered(browsers));
    for (const auto& b : browsers) {
      const std::string& response = b->received();
      EXPECT_TRUE(response.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
          << response.substr(0, 200);
      if (&c.form == &push) {
        EXPECT_EQ(response.find("Set-Cookie"), std::string::npos);
      }
      const std::size_t bodyAt = response.find("\r\n\r\n");
      ASSERT_NE(bodyAt, std::string::npos);
      const std::string body = response.substr(bodyAt + 4);
      EXPECT_TRUE(body.starts_with(c.status == 500 ? c.form.prefix + c.bodyStart : c.bodyStart))
          << body.substr(0, 400);
      EXPECT_LT(body.size(), 4096u);
    }
    EXPECT_EQ(exchange(port, "GET", "/").status, 200);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.descriptors, before.descriptors + 2 * kBrowsers + 4);
  }
}

TEST(HostileDiscoveryTest, ControlCharactersInEndpointsEndStartUp) {
  struct Case {
    std::string member;
    std::string jsonText;  // as the document writes the value's tail
    std::string quoted;    // as the error quotes it
  };
  const Case cases[] = {
      {"authorization_endpoint", R"(\r\nSet-Cookie: injected=1)", R"(\r\nSet-Cookie: injected=1)"},
      {"token_endpoint", R"(\u0000)", R"(\x00)"},
      {"jwks_uri", R"(\t)", R"(\t)"},
      {"userinfo_endpoint", "\\u007f", R"(\x7f)"},
  };
  FakeIssuer issuer;
  const std::string url = issuer.url() + "/vesk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // The issuer's thread runs the handler: it holds its own copies.
    issuer.on("/vesk/.well-known/openid-configuration", [url, c](const RecordedRequest&) {
      std::string document = R"({"issuer":")" + url + "\"";
      for (const char* member :
           {"authorization_endpoint", "token_endpoint", "jwks_uri", "userinfo_endpoint"}) {
        document += std::string(",\"") + member + "\":\"" + url + "/" + member;
        if (c.member == member) document += c.jsonText;
        document += '"';
      }
      return Reply{.body = document + "}"};
    });
    const unsigned short port = testing_support::freePort();
    auto r = testing_support::runProcess(
        binary(), {"--issuer", url, "--listen", "http://127.0.0.1:" + std::to_string(port)}, 30);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(
        r.err.find("\nerror: failed to query provider \"" + url + "\": oidc: \"" + c.member +
                   "\" holds a control character: \"" + url + "/" + c.member + c.quoted + "\"\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
  }
}

// How much more memory the sanitizers' shadow and redzones make of the same
// allocations (1: none).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kShadowFactor = 2;
#else
constexpr std::size_t kShadowFactor = 1;
#endif

// The soft limit of open files raised to the hard one, for a test that holds
// thousands of sockets itself.
void raiseOwnOpenFileLimit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// 2,000 browsers at the callback while the token endpoint takes 5 s to answer
// each: they wait as coroutines and sockets, not threads. The binary starts
// with a soft limit of 1,024 open files, as shells hand down, and raises it.
TEST(EventLoopTest, TwoThousandCallbacksWaitWithoutAThreadEach) {
  raiseOwnOpenFileLimit();
  constexpr int kBrowsers = 2000;
  Rig rig(false);
  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {"--nofile=1024:",  binary(), "--issuer",       rig.url,
                                   "--listen",        base,     "--redirect-uri", base + "/cb",
                                   "--client-secret", kSecret};
  // ASan keeps freed memory in quarantine (256 MiB by default), which would
  // read as growth: a small one leaves the binary's own.
  BackgroundProcess morvane("/usr/bin/prlimit", args, {"ASAN_OPTIONS=quarantine_size_mb=16"});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
  const int pid = morvane.pid();

  // One login; every browser presents its cookies (they hold no server state).
  const Login login = startLogin(port);
  ASSERT_FALSE(login.nonce.empty());
  const std::string idToken = rig.idTokenFor(login.nonce);
  rig.tokenEndpoint([body = tokenReply('"' + idToken + '"')](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body, .delay = 5s};
  });
  const auto [soft, hard] = testing_support::openFileLimits(pid);
  EXPECT_EQ(soft, hard) << "the soft limit of open files was not raised";
  ASSERT_EQ(exchange(port, "GET", "/").status, 200);
  const Figures before = Figures::of(pid);

  const std::string callback = callbackRequest(login);
  std::vector<std::unique_ptr<RawConnection>> browsers;
  // No token request leaves before this: no answer comes before it + 5 s.
  const auto sending = Clock::now();
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(browsers.back()->connected()) << i;
    ASSERT_TRUE(browsers.back()->send(callback)) << i;
  }

  // While every browser waits, the binary is watched and the login page asked for.
  Figures most = before;
  std::size_t issuerConnections = 0;
  bool answering = false;
  auto watch = [&] {
    const Figures now = Figures::of(pid);
    most.peakKiB = std::max(most.peakKiB, now.peakKiB);
    most.residentKiB = std::max(most.residentKiB, now.residentKiB);
    most.threads = std::max(most.threads, now.threads);
    most.descriptors = std::max(most.descriptors, now.descriptors);
    // Counted while the issuer holds every answer: once it answers, curl
    // closes and opens connections faster than either end can be sampled
    // (the issuer notices a close late; /proc is read line by line).
    if (!answering) issuerConnections = std::max(issuerConnections, rig.issuer->connectionsOpen());
  };
  auto answered = [&] {
    int n = 0;
    for (auto& b : browsers) {
      if (RawConnection::completeResponses(b->received()) < 1) b->readArrived();
      n += RawConnection::completeResponses(b->received()) >= 1 ? 1 : 0;
    }
    return n;
  };
  // Once the binary has taken every browser in and asked the issuer (1,024
  // connections; the other browsers wait in curl's queue), the login page.
  const auto start = Clock::now();
  while (Clock::now() - start < 30s && rig.issuer->connectionsOpen() < 1024) {
    watch();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rig.issuer->connectionsOpen(), 1024u);
  // ... and has taken in the browsers still queued: it goes idle (a clock
  // tick at most in 100 ms).
  for (std::size_t cpu = testing_support::cpuTicks(pid), was = 0;
       cpu > was + 1 && Clock::now() - start < 30s;) {
    std::this_thread::sleep_for(100ms);
    was = std::exchange(cpu, testing_support::cpuTicks(pid));
  }
  std::chrono::milliseconds slowestPage{0};
  int pages = 0;
  // The pages end short of the moment the answers burst in.
  while (Clock::now() - sending < 4800ms) {
    watch();
    const auto asked = Clock::now();
    RawConnection page(port);
    ASSERT_TRUE(page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(page.readResponses(1, 5s).starts_with("HTTP/1.1 200 OK\r\n"));
    slowestPage = std::max(
        slowestPage, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
    ++pages;
    std::this_thread::sleep_for(10ms);
  }
  // Then the issuer answers (1,024 connections at once, the rest after them).
  answering = true;
  int done = 0;
  while (Clock::now() - start < 90s && (done = answered()) < kBrowsers &&
         morvane.state() == "running") {
    watch();
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::cout << "2000 callbacks: peak " << before.peakKiB << " -> " << most.peakKiB
            << " KiB, threads " << before.threads << " -> " << most.threads << ", descriptors "
            << before.descriptors << " -> " << most.descriptors << ", slowest of " << pages
            << " login pages " << slowestPage.count() << " ms, all answered after " << took.count()
            << " ms\n";
  ASSERT_EQ(morvane.state(), "running") << morvane.err().substr(0, 4000);
  EXPECT_GT(pages, 10);
  EXPECT_LT(slowestPage, 100ms);
  EXPECT_LE(most.threads, before.threads) << "a thread per waiting browser";
  // In a plain build the whole of it stays under 128 MiB; under the
  // sanitizers, which start at a hundred MiB of their own, its growth does,
  // times their shadow.
  if (kShadowFactor == 1) {
    EXPECT_LT(most.peakKiB, 128u << 10);
  } else {
    EXPECT_LT(most.peakKiB - before.peakKiB, kShadowFactor * (128u << 10));
  }
  // A socket per browser and at most 1,024 to the issuer.
  EXPECT_LE(most.descriptors, before.descriptors + kBrowsers + 1024 + 8);
  ASSERT_EQ(done, kBrowsers);
  int pagesShown = 0;
  for (const auto& b : browsers) {
    if (b->received().starts_with("HTTP/1.1 200 OK\r\n") &&
        b->received().find("Claims") != std::string::npos)
      ++pagesShown;
  }
  EXPECT_EQ(pagesShown, kBrowsers) << browsers.front()->received().substr(0, 600);
  EXPECT_EQ(issuerConnections, 1024u) << "while 2,000 token requests waited";

  browsers.clear();
  expectMemoryBack("2000 callbacks", pid, before, 32 << 10);
}

// Browsers that leave while their token request is still connecting (the
// token endpoint accepts nothing), then ordinary logins once it accepts, each
// over a connection of its own (the endpoint closes every one): curl closes
// a socket it gave up connecting without its close-socket callback, and the
// next socket to get that number must be watched afresh. Each ordinary login
// is answered at once; before, one that got such a number waited out its 30 s
// bound.
TEST(EventLoopTest, ConnectsCancelledMidwayLeaveNoWatchBehind) {
  testing_support::BlackHole hole;
  const unsigned short tokenPort = hole.port();
  ASSERT_NE(tokenPort, 0);
  const std::string tokenURL = "http://127.0.0.1:" + std::to_string(tokenPort) + "/vesk/token";
  Rig rig(false);
  rig.issuer->on(
      "/vesk/.well-known/openid-configuration", [u = rig.url, tokenURL](const RecordedRequest&) {
        return Reply{.headers = {{"Content-Type", "application/json"}},
                     .body = R"({"issuer":")" + u + R"(","authorization_endpoint":")" + u +
                             R"(/auth","token_endpoint":")" + tokenURL + R"(","jwks_uri":")" + u +
                             R"(/keys","userinfo_endpoint":")" + u + R"(/userinfo"})"};
      });
  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(binary(), {"--issuer", rig.url, "--listen", base, "--redirect-uri",
                                       base + "/cb", "--client-secret", kSecret});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
  const int pid = morvane.pid();
  const Login login = startLogin(port);
  ASSERT_FALSE(login.nonce.empty());
  const Figures before = Figures::of(pid);

  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawConnection>> leaving;
    for (int i = 0; i < 40; ++i) {
      leaving.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(leaving.back()->send(callbackRequest(login)));
    }
    // Each leaves 50 to 600 ms in, while its connect is under way.
    const auto sent = Clock::now();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_until(sent + 50ms + i * 14ms);
      leaving[static_cast<std::size_t>(i)]->close();
    }
  }
  // The token endpoint accepts from now on, at the same place.
  hole.close();
  FakeIssuer tokens(FakeIssuer::Options{.port = tokenPort});
  tokens.on("/vesk/token", [body = tokenReply('"' + rig.idTokenFor(login.nonce) + '"')](
                               const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body, .close = true};
  });
  std::chrono::milliseconds slowest{0};
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    RawConnection browser(port);
    ASSERT_TRUE(browser.send(callbackRequest(login)));
    const std::string reply = browser.readResponses(1, 5s);
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    if (reply.starts_with("HTTP/1.1 200 OK\r\n")) ++served;
  }
  const Figures after = Figures::of(pid);
  std::cout << "120 connects cancelled midway, then 20 logins: " << served
            << " served, the slowest in " << slowest.count() << " ms; descriptors "
            << before.descriptors << " -> " << after.descriptors << "\n";
  ASSERT_EQ(morvane.state(), "running") << morvane.err().substr(0, 4000);
  EXPECT_EQ(served, 20);
  EXPECT_LT(slowest, 2s);
  // The cancelled connects left no socket behind (a few kept connections to
  // the issuer may have come).
  EXPECT_LE(after.descriptors, before.descriptors + 16);
}

// A token page near its largest: an access token of 930 KB that reads as a
// JWT whose claims are a list of empty strings (3.8 MB once indented and
// escaped, within the block's bound). Sixty browsers that never read it:
// what the binary holds for their pages stays within the replies' budget,
// however long they wait.
TEST(EventLoopTest, PagesOfBrowsersThatDoNotReadShareOneBudget) {
  raiseOwnOpenFileLimit();
  constexpr int kBrowsers = 60;
  Rig rig(false);
  const std::string accessToken = jose::encodeBase64URL(R"({"alg":"RS256","typ":"at+jwt"})") + "." +
                                  jose::encodeBase64URL(quotesDocument(700 << 10)) + ".c2ln";
  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(binary(),
                            {"--issuer", rig.url, "--listen", base, "--redirect-uri", base + "/cb",
                             "--client-secret", kSecret},
                            // ThreadSanitizer's allocator keeps what was freed unless told
                            // to hand it back: what is held is then the pages.
                            {"ASAN_OPTIONS=quarantine_size_mb=16",
                             "TSAN_OPTIONS=allocator_release_to_os_interval_ms=100"});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
  const int pid = morvane.pid();
  // One login; every browser presents its cookies (they hold no server state).
  const Login login = startLogin(port);
  ASSERT_FALSE(login.nonce.empty());
  const std::string idToken = rig.idTokenFor(login.nonce);
  rig.tokenEndpoint([body = R"({"access_token":")" + accessToken + R"(","id_token":")" + idToken +
                            "\"}"](const RecordedRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
  });

  // One browser that reads: the page and its blocks as the bounds leave them.
  RawConnection reader(port);
  ASSERT_TRUE(reader.send(callbackRequest(login)));
  const std::string page = reader.readResponses(1, 30s);
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 300);
  EXPECT_NE(page.find("<p> Access Token Claims (not verified): <pre><code>{\n  &#34;sub&#34;"),
            std::string::npos);
  EXPECT_GT(page.size(), 4u << 20);

  const Figures before = Figures::of(pid);
  std::vector<std::unique_ptr<RawConnection>> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    // Small receive windows: what the kernel would otherwise take of the
    // pages stays in the binary.
    browsers.push_back(std::make_unique<RawConnection>(port, 4096));
    ASSERT_TRUE(browsers.back()->connected()) << i;
    ASSERT_TRUE(browsers.back()->send(callbackRequest(login)));
  }
  // Until every callback has been answered (the binary falls idle), then
  // some more: the pages wait in the binary for browsers that do not read.
  Figures most = before;
  const auto start = Clock::now();
  std::size_t grants = 0;
  for (std::size_t cpu = testing_support::cpuTicks(pid), was = 0;
       (grants < kBrowsers + 1 || cpu > was + 1) && Clock::now() - start < 60s;) {
    std::this_thread::sleep_for(250ms);
    was = std::exchange(cpu, testing_support::cpuTicks(pid));
    const Figures now = Figures::of(pid);
    most.peakKiB = std::max(most.peakKiB, now.peakKiB);
    most.residentKiB = std::max(most.residentKiB, now.residentKiB);
    grants = 0;
    for (const auto& r : rig.issuer->requests()) grants += r.path == "/vesk/token";
  }
  // What the binary still holds once it has handed back what its allocator
  // keeps (after a couple of quiet seconds): the pages that wait.
  // Under ThreadSanitizer each byte of a waiting page has two bytes of
  // shadow, and its allocator keeps part of what was freed: four times as much.
  constexpr std::size_t kHeldBoundKiB = (kTSanFactor == 1 ? 1 : 4) * (200u << 10);
  Figures held = Figures::of(pid);
  for (const auto quiet = Clock::now();
       held.residentKiB > before.residentKiB + kHeldBoundKiB && Clock::now() - quiet < 6s;) {
    std::this_thread::sleep_for(250ms);
    held = Figures::of(pid);
  }
  std::cout << kBrowsers << " browsers not reading pages of " << page.size() << " bytes: peak "
            << before.peakKiB << " -> " << held.peakKiB << " KiB, resident " << before.residentKiB
            << " -> " << held.residentKiB << " KiB after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
  ASSERT_EQ(morvane.state(), "running") << morvane.err().substr(0, 4000);
  EXPECT_EQ(grants, kBrowsers + 1u);
  // What waits for the browsers: the replies' budget (128 MiB) and what the
  // sanitizers add. At its peak the binary also held every callback's token
  // answer (up to 1 MiB, read and parsed) while it waited for the issuer.
  EXPECT_LT(held.residentKiB - std::min(held.residentKiB, before.residentKiB), kHeldBoundKiB);
  EXPECT_LT(held.peakKiB - before.peakKiB, kShadowFactor * (512u << 10));
  // Every browser has its answer's head: the page, or the refusal past the budget.
  int pages = 0, refused = 0;
  for (auto& b : browsers) {
    const std::string& got = b->readAtLeast(12, 5s);
    pages += got.starts_with("HTTP/1.1 200 ") ? 1 : 0;
    refused += got.starts_with("HTTP/1.1 503 ") ? 1 : 0;
  }
  std::cout << pages << " pages, " << refused << " refused\n";
  EXPECT_EQ(pages + refused, kBrowsers);
  EXPECT_GT(pages, 0);
}

// With roots of its own, the binary keeps idle connections to the issuer as
// the default transport does: twenty logins at once leave connections that
// close within 95 s of the last exchange, with no further traffic.
TEST(EventLoopTest, IdleIssuerConnectionsCloseAfterTheirLimit) {
  Rig rig(true);
  rig.loginsSucceed();
  const unsigned short port = testing_support::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundProcess morvane(binary(), {"--issuer", rig.url, "--listen", base, "--redirect-uri",
                                       base + "/cb", "--client-secret", kSecret, "--issuer-root-ca",
                                       testing_support::writeTempFile(pki().caCertPEM)});
  ASSERT_TRUE(morvane.waitForError("listening on " + base + "\n")) << morvane.err();
  std::vector<Login> logins;
  for (int i = 0; i < 20; ++i) logins.push_back(startLogin(port));
  const Figures before = Figures::of(morvane.pid());
  std::vector<std::unique_ptr<RawConnection>> browsers;
  for (const Login& login : logins) {
    browsers.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(browsers.back()->send(callbackRequest(login)));
  }
  for (auto& b : browsers)
    EXPECT_TRUE(b->readResponses(1, 30s).starts_with("HTTP/1.1 200 OK\r\n")) << b->received();
  const auto lastExchange = Clock::now();
  const std::size_t kept = rig.issuer->connectionsOpen();
  EXPECT_GT(kept, 1u) << "the logins went over one connection";
  while (rig.issuer->connectionsOpen() > 0 && Clock::now() - lastExchange < 100s)
    std::this_thread::sleep_for(250ms);
  const auto idleFor =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastExchange);
  const Figures after = Figures::of(morvane.pid());
  std::cout << kept << " idle issuer connections closed after " << idleFor.count()
            << " s; descriptors " << before.descriptors << " -> " << after.descriptors << "\n";
  EXPECT_EQ(rig.issuer->connectionsOpen(), 0u);
  EXPECT_LE(idleFor, 95s);
  EXPECT_GE(idleFor, 60s) << "idle connections are kept for reuse";
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_EQ(morvane.state(), "running");
}

// An issuer that never answers discovery ends start-up at the bound, with
// the error and exit status 2.
TEST(EventLoopTest, AStalledDiscoveryEndsStartUp) {
  FakeIssuer issuer;
  issuer.onAny([](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  const std::string url = issuer.url() + "/vesk";
  const unsigned short port = testing_support::freePort();
  BackgroundProcess morvane(
      binary(), {"--issuer", url, "--listen", "http://127.0.0.1:" + std::to_string(port)});
  const auto start = Clock::now();
  EXPECT_EQ(morvane.wait(45000), 2) << morvane.err();
  EXPECT_GE(Clock::now() - start, 29s);
  EXPECT_TRUE(morvane.err().ends_with("\nerror: failed to query provider \"" + url + "\": Get \"" +
                                      url +
                                      "/.well-known/openid-configuration\": discovery timed out "
                                      "after 30s\n"))
      << morvane.err();
}

}  // namespace
}  // namespace morvane
