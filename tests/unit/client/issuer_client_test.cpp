#include "client/issuer_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/debug_transport.hpp"
#include "testing/await.hpp"
#include "testing/scripted_transport.hpp"

using morvane::testing_support::awaitTask;

namespace morvane::client {
namespace {

using testing_support::reply;
using testing_support::ScriptedTransport;

// Every URL "/n" redirects to "/n+1" with the given status, up to `hops`.
std::shared_ptr<ScriptedTransport> redirectChain(int status, int hops) {
  return std::make_shared<ScriptedTransport>([=](const Request& r) -> support::Result<Response> {
    const int n = std::stoi(r.url.substr(r.url.rfind('/') + 1));
    if (n >= hops) return reply(200, "done at " + std::to_string(n));
    return reply(status, "", {{"Location", "/" + std::to_string(n + 1)}});
  });
}

TEST(RedirectTest, NineAreFollowedTheTenthFails) {
  auto nine = redirectChain(302, 9);
  auto ok = awaitTask(IssuerClient(nine).send(Request{.url = "http://issuer.test/0"}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "done at 9");
  EXPECT_EQ(nine->requests().size(), 10u);

  auto ten = redirectChain(302, 10);
  auto failed = awaitTask(IssuerClient(ten).send(Request{.url = "http://issuer.test/0"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(Get "/10": stopped after 10 redirects)");
  EXPECT_EQ(ten->requests().size(), 10u);
}

TEST(RedirectTest, MethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string method;
    bool bodyKept;
    std::string nextMethod;
  };
  const Case cases[] = {
      {301, "POST", false, "GET"}, {302, "POST", false, "GET"}, {303, "POST", false, "GET"},
      {307, "POST", true, "POST"}, {308, "POST", true, "POST"}, {303, "HEAD", false, "HEAD"},
  };
  for (const Case& c : cases) {
    auto t = redirectChain(c.status, 1);
    auto ok = awaitTask(IssuerClient(t).send(
        Request{.method = c.method,
                .url = "http://issuer.test/0",
                .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                .body = c.method == "HEAD" ? std::nullopt : std::optional<std::string>("a=b")}));
    ASSERT_TRUE(ok) << c.status;
    const auto requests = t->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.nextMethod) << c.status;
    EXPECT_EQ(requests[1].body.has_value(), c.bodyKept) << c.status;
    EXPECT_EQ(requests[1].url, "http://issuer.test/1");
    EXPECT_EQ(support::fieldValue(requests[1].headers, "Referer"), "http://issuer.test/0");
  }
}

TEST(RedirectTest, CredentialsStayWithTheirHost) {
  auto t = std::make_shared<ScriptedTransport>([](const Request& r) -> support::Result<Response> {
    if (r.url == "http://issuer.test/a")
      return reply(307, "", {{"Location", "http://sub.issuer.test/b"}});
    if (r.url == "http://sub.issuer.test/b")
      return reply(307, "", {{"Location", "https://other.test/c?x#frag"}});
    return reply(200);
  });
  auto ok = awaitTask(IssuerClient(t).send(
      Request{.url = "http://issuer.test/a", .headers = {{"Authorization", "Basic eA=="}}}));
  ASSERT_TRUE(ok);
  const auto requests = t->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(support::fieldValue(requests[1].headers, "Authorization"), "Basic eA==");
  EXPECT_EQ(support::fieldValue(requests[2].headers, "Authorization"), "");
  EXPECT_EQ(requests[2].url, "https://other.test/c?x");
}

// Where a redirect may lead: never from https down to http, and a request
// carrying the client secret only within the origin it was first sent to.
TEST(RedirectTest, DowngradesAndSecretsLeavingTheirOriginAreRefused) {
  struct Case {
    std::string name;
    std::string from;
    std::string to;  // the first reply's Location
    bool secret;
    std::string error;  // empty when the redirect is followed
  };
  const Case cases[] = {
      {"HTTPSToHTTP", "https://issuer.test/a", "http://issuer.test/b", false,
       R"(Post "https://issuer.test/a": refusing to follow a redirect from https to http "http://issuer.test/b")"},
      {"HTTPSToHTTPWithSecret", "https://issuer.test/a", "http://issuer.test/b", true,
       R"(Post "https://issuer.test/a": refusing to follow a redirect from https to http "http://issuer.test/b")"},
      {"HTTPToHTTPS", "http://issuer.test/a", "https://issuer.test/b", false, ""},
      {"SecretToHTTPS", "http://issuer.test/a", "https://issuer.test/b", true,
       R"(Post "http://issuer.test/a": refusing to send the client secret to another origin "https://issuer.test/b")"},
      {"SecretToAnotherHost", "https://issuer.test/a", "https://other.test/b", true,
       R"(Post "https://issuer.test/a": refusing to send the client secret to another origin "https://other.test/b")"},
      {"SecretToASubdomain", "https://issuer.test/a", "https://sub.issuer.test/b", true,
       R"(Post "https://issuer.test/a": refusing to send the client secret to another origin "https://sub.issuer.test/b")"},
      {"SecretToAnotherPort", "https://issuer.test/a", "https://issuer.test:8443/b", true,
       R"(Post "https://issuer.test/a": refusing to send the client secret to another origin "https://issuer.test:8443/b")"},
      {"SecretWithinItsOrigin", "https://issuer.test/a", "/b", true, ""},
      {"SecretToTheImpliedPort", "https://issuer.test/a", "https://ISSUER.test:443/b", true, ""},
      {"NoSecretToAnotherHost", "https://issuer.test/a", "https://other.test/b", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t =
        std::make_shared<ScriptedTransport>([&c](const Request& r) -> support::Result<Response> {
          if (r.url == c.from) return reply(307, "", {{"Location", c.to}});
          return reply(200, "arrived");
        });
    auto sent = awaitTask(IssuerClient(t).send(Request{.method = "POST",
                                                       .url = c.from,
                                                       .headers = {{"Authorization", "Basic eA=="}},
                                                       .body = "client_secret=x",
                                                       .carriesSecret = c.secret}));
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(sent->body, "arrived");
      EXPECT_EQ(t->requests().size(), 2u);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
      EXPECT_EQ(t->requests().size(), 1u);
    }
  }
  // Along a chain, the origin that counts is the first one; the error names
  // the URL of the step that was refused.
  auto t = std::make_shared<ScriptedTransport>([](const Request& r) -> support::Result<Response> {
    if (r.url == "https://issuer.test/a")
      return reply(307, "", {{"Location", "https://issuer.test/b"}});
    if (r.url == "https://issuer.test/b")
      return reply(307, "", {{"Location", "https://other.test/c"}});
    return reply(200);
  });
  auto away = awaitTask(IssuerClient(t).send(Request{
      .method = "POST", .url = "https://issuer.test/a", .body = "", .carriesSecret = true}));
  ASSERT_FALSE(away);
  EXPECT_EQ(
      away.error().message(),
      R"(Post "https://issuer.test/b": refusing to send the client secret to another origin "https://other.test/c")");
  EXPECT_EQ(t->requests().size(), 2u);
}

TEST(RedirectTest, RepliesThatDoNotRedirect) {
  // No Location, or a 3xx that is not a redirect, ends the chain with that reply.
  for (int status : {300, 302, 304}) {
    auto t = std::make_shared<ScriptedTransport>([=](const Request&) -> support::Result<Response> {
      return status == 302 ? reply(302) : reply(status, "", {{"Location", "/x"}});
    });
    auto ok = awaitTask(IssuerClient(t).send(Request{.url = "http://issuer.test/a"}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, status);
    EXPECT_EQ(t->requests().size(), 1u);
  }
}

TEST(IssuerClientTest, ErrorsNameMethodAndURL) {
  auto t = std::make_shared<ScriptedTransport>([](const Request&) -> support::Result<Response> {
    return support::fail("connection refused");
  });
  IssuerClient c(t);
  EXPECT_EQ(awaitTask(c.send(Request{.url = "http://h/x"})).error().message(),
            R"(Get "http://h/x": connection refused)");
  EXPECT_EQ(awaitTask(c.send(Request{.method = "POST", .url = "http://h/\"t\""})).error().message(),
            R"(Post "http://h/\"t\"": connection refused)");
  auto bad = std::make_shared<ScriptedTransport>([](const Request&) -> support::Result<Response> {
    return reply(302, "", {{"Location", "http://h/%zz"}});
  });
  EXPECT_EQ(
      awaitTask(IssuerClient(bad).send(Request{.url = "http://h/x"})).error().message(),
      R"(Get "http://h/x": failed to parse Location header "http://h/%zz": parse "http://h/%zz": invalid URL escape "%zz")");
}

TEST(DumpTest, RequestInWireFormWithMasking) {
  Request basic{.method = "POST",
                .url = "http://issuer.test:5556/token?x=1",
                .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Authorization", "Basic bW9ydmFuZTpzM2NyZXQ="},
                            {"Accept", "application/json"}},
                .body = "grant_type=authorization_code&code=abc&redirect_uri=http%3A%2F%2Fx"};
  EXPECT_EQ(*dumpRequest(basic),
            "POST /token?x=1 HTTP/1.1\r\n"
            "Host: issuer.test:5556\r\n"
            "Accept: application/json\r\n"
            "Authorization: ********\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "\r\n"
            "grant_type=authorization_code&code=abc&redirect_uri=http%3A%2F%2Fx");

  Request post{
      .method = "POST",
      .url = "http://issuer.test/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
      .body =
          "client_id=morvane&client_secret=s3cr%26t&client%5Fsecret=again&x=client_secret&"
          "client_assertion=eyJ.eyJ.c2ln&client_assertion_type=urn%3Ajwt-bearer&token=at-1&"
          "token_type_hint=access_token"};
  EXPECT_EQ(*dumpRequest(post),
            "POST /token HTTP/1.1\r\n"
            "Host: issuer.test\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
            "\r\n"
            "client_id=morvane&client_secret=********&client%5Fsecret=********&x=client_secret&"
            "client_assertion=********&client_assertion_type=urn%3Ajwt-bearer&token=********&"
            "token_type_hint=access_token");

  // The UserInfo request's access token is masked as the client secret is,
  // a DPoP-bound one too; its proof holds no secret and is shown.
  Request bearer{.url = "http://issuer.test/userinfo",
                 .headers = {{"Authorization", "Bearer eyJ0b2tlbiI6MX0.p.s"},
                             {"Accept", "application/json, application/jwt"}}};
  EXPECT_EQ(*dumpRequest(bearer),
            "GET /userinfo HTTP/1.1\r\n"
            "Host: issuer.test\r\n"
            "Accept: application/json, application/jwt\r\n"
            "Authorization: ********\r\n"
            "\r\n");
  Request bound{
      .url = "http://issuer.test/userinfo",
      .headers = {{"Authorization", "DPoP eyJ0b2tlbiI6MX0.p.s"}, {"DPoP", "eyJ.eyJ.c2ln"}}};
  EXPECT_EQ(*dumpRequest(bound),
            "GET /userinfo HTTP/1.1\r\n"
            "Host: issuer.test\r\n"
            "Authorization: ********\r\n"
            "DPoP: eyJ.eyJ.c2ln\r\n"
            "\r\n");

  EXPECT_EQ(*dumpRequest(Request{.url = "https://issuer.test"}),
            "GET / HTTP/1.1\r\nHost: issuer.test\r\n\r\n");
  // A body that is not form-encoded is not searched for secrets.
  Request json{.method = "POST",
               .url = "http://h/",
               .headers = {{"Content-Type", "application/json"}},
               .body = "client_secret=x"};
  EXPECT_TRUE(dumpRequest(json)->ends_with("\r\n\r\nclient_secret=x"));
}

TEST(DumpTest, ResponseInWireForm) {
  Response r =
      reply(200, R"({"issuer":"x"})",
            {{"Date", "Wed, 16 Dec 2026 02:00:00 GMT"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(dumpResponse(r),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 14\r\n"
            "Content-Type: application/json\r\n"
            "Date: Wed, 16 Dec 2026 02:00:00 GMT\r\n"
            "\r\n"
            R"({"issuer":"x"})");
  Response chunked = reply(404, "not here\n", {{"Connection", "close"}});
  chunked.contentLength.reset();
  chunked.chunked = true;
  chunked.close = true;
  EXPECT_EQ(dumpResponse(chunked),
            "HTTP/1.1 404 Not Found\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: close\r\n"
            "\r\n"
            "9\r\nnot here\n\r\n0\r\n\r\n");
}

// The exchange log writes dump, send, dump; a failed exchange leaves only the
// request, a body that could not be read leaves only the request too.
TEST(DebugTransportTest, LogsRequestThenResponse) {
  struct Case {
    std::string name;
    ScriptedTransport::Script script;
    std::size_t entries;
    bool succeeds;
  };
  const Case cases[] = {
      {"ok", [](const Request&) -> support::Result<Response> { return reply(200, "hello"); }, 2,
       true},
      {"connect fails",
       [](const Request&) -> support::Result<Response> { return support::fail("refused"); }, 1,
       false},
      {"body fails",
       [](const Request&) -> support::Result<Response> {
         Response r = reply(200, "hel");
         r.bodyError = "unexpected EOF";
         return r;
       },
       1, false},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      support::Logger logger(fds[1]);
      auto inner = std::make_shared<ScriptedTransport>(c.script);
      IssuerClient client(std::make_shared<debugTransport>(inner, logger));
      auto r = awaitTask(client.send(Request{.url = "http://issuer.test/x"}));
      EXPECT_EQ(r.has_value(), c.succeeds) << c.name;
      if (r) {
        EXPECT_EQ(r->body, "hello");
      }
      EXPECT_EQ(inner->requests().size(), 1u);
    }
    close(fds[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      log.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Each entry starts with the date; count entries by the request and status lines.
    EXPECT_NE(log.find(" GET /x HTTP/1.1\r\nHost: issuer.test\r\n\r\n"), std::string::npos)
        << c.name << log;
    if (c.entries == 2) {
      EXPECT_TRUE(log.ends_with(" HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello\n")) << log;
    }
    EXPECT_EQ(log.find("HTTP/1.1 200 OK") != std::string::npos, c.entries == 2) << c.name;
  }
}

}  // namespace
}  // namespace morvane::client
