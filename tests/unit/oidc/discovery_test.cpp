/*
 * Checks provider discovery against scripted HTTP replies, without a network. document() writes a
 * discovery document, discoverWith() serves it through a ScriptedTransport inside an IssuerClient
 * and waits for discover() to finish, and the tests then read the resulting metadata or the error
 * message. Refusals fall in stages: the HTTP status and the reading of the body, then decoding,
 * then the issuer, then the endpoints. Supported scopes are read afterwards from the metadata by a
 * separate call, which can fail on its own.
 */
#include <gtest/gtest.h>

#include "oidc/provider.hpp"
#include "testing/await.hpp"
#include "testing/scripted_transport.hpp"

using morvane::testing_support::awaitTask;

namespace morvane::oidc {
namespace {

using testing_support::reply;
using testing_support::ScriptedTransport;

// The path and the missing trailing slash both matter: the path must survive into the discovery
// URL, and the slash rows below add one to get a different issuer.
constexpr const char* kIssuer = "https://issuer.test/vesk";

// extra is pasted in just before the closing brace, so it must be empty or begin with a comma.
// Since the later of two equal members is the one read, extra can also replace an endpoint written
// here, as the control character rows do. Neither argument is escaped, so issuer must hold nothing
// that JSON would need escaped.
std::string document(std::string_view issuer, std::string_view extra = "") {
  return support::concat(
      R"({"issuer":")", issuer,
      R"(","authorization_endpoint":"https://issuer.test/auth","token_endpoint":"https://issuer.test/token",)",
      R"("jwks_uri":"https://issuer.test/keys","userinfo_endpoint":"https://issuer.test/me",)"
      R"("end_session_endpoint":"https://issuer.test/end?x=1")",
      extra, "}");
}

// Runs one discovery in which any request gets the same response. seen, when given, receives the
// transport so that the caller can look at the requests made; shared ownership keeps it alive
// after the client made here is gone.
support::Result<ProviderMetadata> discoverWith(std::string_view issuer, client::Response response,
                                               std::shared_ptr<ScriptedTransport>* seen = nullptr) {
  // The response is captured by value, so the handler holds its own copy for as long as the
  // transport lives.
  auto t = std::make_shared<ScriptedTransport>(
      [response](const client::Request&) -> support::Result<client::Response> { return response; });
  if (seen != nullptr) *seen = t;
  return awaitTask(discover(std::string(issuer), std::make_shared<client::IssuerClient>(t)));
}

TEST(DiscoveryTest, FillsMetadataFromTheDocument) {
  std::shared_ptr<ScriptedTransport> t;
  // The list mixes names to show the filter: HS256, none and the lower-case rs256 are dropped, and
  // what remains keeps its order and its repeat, giving RS256, ES384, RS256.
  const std::string body = document(
      kIssuer,
      R"(,"id_token_signing_alg_values_supported":["HS256","RS256","none","ES384","rs256","RS256"])");
  auto p = discoverWith(kIssuer, reply(200, body, {{"Content-Type", "application/json"}}), &t);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->issuer, kIssuer);
  EXPECT_EQ(p->authorizationEndpoint, "https://issuer.test/auth");
  EXPECT_EQ(p->tokenEndpoint, "https://issuer.test/token");
  EXPECT_EQ(p->userInfoEndpoint, "https://issuer.test/me");
  EXPECT_EQ(p->endSessionEndpoint, "https://issuer.test/end?x=1");
  EXPECT_EQ(p->signingAlgs, (std::vector<std::string>{"RS256", "ES384", "RS256"}));
  // The document is kept byte for byte as received, not rebuilt from the parsed members.
  EXPECT_EQ(p->rawDocument, body);
  // The key set is dereferenced next, so its absence must stop the test. It already knows its
  // address, but the single request counted below shows that discovery itself fetches no keys.
  ASSERT_TRUE(p->keySet);
  EXPECT_EQ(p->keySet->jwksURL(), "https://issuer.test/keys");
  ASSERT_EQ(t->requests().size(), 1u);
  EXPECT_EQ(t->requests()[0].method, "GET");
  EXPECT_EQ(t->requests()[0].url, "https://issuer.test/vesk/.well-known/openid-configuration");
  EXPECT_TRUE(t->requests()[0].headers.empty());
}

// What the issuer says of pushed requests, client assertions and the issuer
// in its authorization responses: read when given, false or empty otherwise.
TEST(DiscoveryTest, ProfileMembers) {
  // extra goes to document(), and the fields after it are what the metadata must then hold.
  struct Case {
    std::string name, extra;
    std::string par;
    bool requirePAR, issParameter;
    std::vector<std::string> assertionAlgs;
  };
  // null counts as absent and yields false, with no type error. Unlike the ID token algorithms
  // above, the assertion algorithms are not filtered, so HS256 stays. LaterWins gives one member
  // twice and expects the second value, the rule that document() relies on for replacing an
  // endpoint.
  const Case cases[] = {
      {"Absent", "", "", false, false, {}},
      {"Given",
       R"(,"pushed_authorization_request_endpoint":"https://issuer.test/par",)"
       R"("require_pushed_authorization_requests":true,)"
       R"("authorization_response_iss_parameter_supported":true,)"
       R"("token_endpoint_auth_signing_alg_values_supported":["PS256","EdDSA","HS256"])",
       "https://issuer.test/par",
       true,
       true,
       {"PS256", "EdDSA", "HS256"}},
      {"False",
       R"(,"require_pushed_authorization_requests":false,)"
       R"("authorization_response_iss_parameter_supported":false)",
       "",
       false,
       false,
       {}},
      {"Null",
       R"(,"require_pushed_authorization_requests":null,)"
       R"("authorization_response_iss_parameter_supported":null)",
       "",
       false,
       false,
       {}},
      {"LaterWins",
       R"(,"authorization_response_iss_parameter_supported":true,)"
       R"("authorization_response_iss_parameter_supported":false)",
       "",
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    auto p = discoverWith(
        kIssuer, reply(200, document(kIssuer, c.extra), {{"Content-Type", "application/json"}}));
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->pushedAuthorizationRequestEndpoint, c.par) << c.name;
    EXPECT_EQ(p->requirePushedAuthorizationRequests, c.requirePAR) << c.name;
    EXPECT_EQ(p->authorizationResponseISSParameterSupported, c.issParameter) << c.name;
    EXPECT_EQ(p->tokenEndpointAuthSigningAlgs, c.assertionAlgs) << c.name;
  }
  // The two addresses differ in their last letter, so a mix-up between the two fields would show.
  auto endpoints = discoverWith(
      kIssuer, reply(200,
                     document(kIssuer, R"(,"introspection_endpoint":"https://issuer.test/i",)"
                                       R"("revocation_endpoint":"https://issuer.test/r")"),
                     {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(endpoints) << endpoints.error().message();
  EXPECT_EQ(endpoints->introspectionEndpoint, "https://issuer.test/i");
  EXPECT_EQ(endpoints->revocationEndpoint, "https://issuer.test/r");
  // The escaped backslash leaves a backslash and an n in the JSON text, which decode to a real
  // line feed. The message shows that line feed escaped again, so the error text holds no raw line
  // break.
  for (const std::string_view name : {"introspection_endpoint", "revocation_endpoint"}) {
    auto refused = discoverWith(
        kIssuer, reply(200, document(kIssuer, support::concat(",\"", name,
                                                              "\":\"https://issuer.test/x\\n\""))));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(),
              support::concat("oidc: \"", name,
                              "\" holds a control character: \"https://issuer.test/x\\n\""));
  }
}

// One trailing slash is dropped before the well-known path is added, so the first two issuers give
// the same URL, while a second slash stays. A query gets no special treatment: the path lands
// after q=1.
TEST(DiscoveryTest, DiscoveryURLIsJoinedAsText) {
  EXPECT_EQ(discoveryURL("http://h/vesk"), "http://h/vesk/.well-known/openid-configuration");
  EXPECT_EQ(discoveryURL("http://h/vesk/"), "http://h/vesk/.well-known/openid-configuration");
  EXPECT_EQ(discoveryURL("http://h/vesk//"), "http://h/vesk//.well-known/openid-configuration");
  EXPECT_EQ(discoveryURL("http://h/vesk?q=1"),
            "http://h/vesk?q=1/.well-known/openid-configuration");
  EXPECT_EQ(discoveryURL(""), "/.well-known/openid-configuration");
}

TEST(DiscoveryTest, RefusalsCarryTheirMessages) {
  // Shared start of the messages for a body that could not be decoded. What follows it depends on
  // whether the reply declared itself as JSON.
  const std::string decode = "oidc: failed to decode provider discovery object: ";
  // Each row names the issuer to ask for, because the trailing slash rows need one that differs
  // from kIssuer.
  struct Case {
    std::string name;
    std::string issuer;
    client::Response response;
    // Empty when discovery must succeed.
    std::string error;  // prefix
  };
  // A 200 reply whose body broke off: bodyError is set beside the part that arrived. Its row
  // expects the read error, not the parse error that the cut text would give by itself.
  client::Response bodyCut = reply(200, R"({"iss)");
  bodyCut.bodyError = "transfer closed with 10 bytes remaining to read";
  // The content type is no ground for refusal by itself: a valid document sent as text/plain or
  // with no type is accepted, and the type shapes the message once decoding fails.
  // Application/JSON with a charset counts as JSON, but a malformed value with a bare charset does
  // not. The issuer must match character for character, so a slash on one side is a mismatch. An
  // end-session address must also be http or https with a host, while OnlyIssuerRequired shows
  // that absent endpoints are accepted.
  const Case cases[] = {
      {"NotFound", kIssuer, reply(404, "no such issuer\n"), "404 Not Found: no such issuer\n"},
      {"ServerError", kIssuer, reply(500, ""), "500 Internal Server Error: "},
      {"BodyCut", kIssuer, bodyCut,
       "unable to read response body: transfer closed with 10 bytes remaining to read"},
      {"JsonAsTextPlainIsFine", kIssuer,
       reply(200, document(kIssuer), {{"Content-Type", "text/plain"}}), ""},
      {"HtmlAsHtml", kIssuer,
       reply(200, "<html></html>", {{"Content-Type", "text/html; charset=utf-8"}}),
       decode +
           R"(expected Content-Type = application/json, got "text/html; charset=utf-8": parse error at line 1, column 1)"},
      {"NoContentType", kIssuer, reply(200, "<html>"),
       decode + R"(expected Content-Type = application/json, got "": parse error)"},
      {"MalformedContentType", kIssuer,
       reply(200, "<html>", {{"Content-Type", "application/json; charset"}}),
       decode + R"(expected Content-Type = application/json, got "application/json; charset": )"},
      {"HtmlAsJson", kIssuer,
       reply(200, "<html>", {{"Content-Type", "Application/JSON; charset=utf-8"}}),
       decode +
           "got Content-Type = application/json, but could not unmarshal as JSON: parse error"},
      {"WrongType", kIssuer,
       reply(200, R"({"issuer":["x"]})", {{"Content-Type", "application/json"}}),
       decode +
           R"(got Content-Type = application/json, but could not unmarshal as JSON: cannot unmarshal array into "issuer" of type string)"},
      {"IssuerMismatch", kIssuer, reply(200, document("https://issuer.test/vesk/")),
       R"(oidc: issuer did not match the issuer returned by provider, expected "https://issuer.test/vesk" got "https://issuer.test/vesk/")"},
      {"TrailingSlashMustMatch", std::string(kIssuer) + "/", reply(200, document(kIssuer)),
       R"(oidc: issuer did not match the issuer returned by provider, expected "https://issuer.test/vesk/" got "https://issuer.test/vesk")"},
      {"TrailingSlashMatches", std::string(kIssuer) + "/",
       reply(200, document(std::string(kIssuer) + "/")), ""},
      {"OnlyIssuerRequired", kIssuer, reply(200, R"({"issuer":"https://issuer.test/vesk"})"), ""},
      // Nesting past the reader's bound, even in a member no field wants.
      {"DeepDocument", kIssuer,
       reply(200,
             document(kIssuer, ",\"x\":" + std::string(100000, '[') + std::string(100000, ']')),
             {{"Content-Type", "application/json"}}),
       decode + "got Content-Type = application/json, but could not unmarshal as JSON: JSON nested "
                "deeper than 64 levels"},
      // A long body is quoted only in part.
      {"LongBodyCut", kIssuer, reply(404, std::string(3000, 'x')),
       "404 Not Found: " + std::string(1024, 'x') + "... (3000 bytes)"},
      // An endpoint with a control character could split a header or request line.
      {"EndpointWithCRLF", kIssuer,
       reply(
           200,
           document(kIssuer,
                    R"(,"authorization_endpoint":"https://issuer.test/auth\r\nSet-Cookie: a=1")")),
       R"(oidc: "authorization_endpoint" holds a control character: "https://issuer.test/auth\r\nSet-Cookie: a=1")"},
      {"EndpointWithNul", kIssuer,
       reply(200, document(kIssuer, R"(,"token_endpoint":"https://issuer.test/t\u0000")")),
       R"(oidc: "token_endpoint" holds a control character: "https://issuer.test/t\x00")"},
      {"KeySetWithDel", kIssuer,
       reply(200, document(kIssuer, R"(,"jwks_uri":"https://issuer.test/k\u007f")")),
       R"(oidc: "jwks_uri" holds a control character: "https://issuer.test/k\x7f")"},
      {"UserInfoWithTab", kIssuer,
       reply(200, document(kIssuer, R"(,"userinfo_endpoint":"https://issuer.test/\tme")")),
       R"(oidc: "userinfo_endpoint" holds a control character: "https://issuer.test/\tme")"},
      {"EndSessionWithCRLF", kIssuer,
       reply(200, document(kIssuer, R"(,"end_session_endpoint":"https://issuer.test/end\r\n")")),
       R"(oidc: "end_session_endpoint" holds a control character: "https://issuer.test/end\r\n")"},
      {"EndSessionScript", kIssuer,
       reply(200, document(kIssuer, R"(,"end_session_endpoint":"javascript:void")")),
       R"(oidc: "end_session_endpoint" is not an absolute http or https URL: "javascript:void")"},
      {"EndSessionRelative", kIssuer,
       reply(200, document(kIssuer, R"(,"end_session_endpoint":"/logout")")),
       R"(oidc: "end_session_endpoint" is not an absolute http or https URL: "/logout")"},
      {"EndSessionWithoutHost", kIssuer,
       reply(200, document(kIssuer, R"(,"end_session_endpoint":"https:///end")")),
       R"(oidc: "end_session_endpoint" is not an absolute http or https URL: "https:///end")"},
      {"NonASCIIIsNoControl", kIssuer,
       reply(200, document(kIssuer, R"(,"authorization_endpoint":"https://issuer.test/\u00e9")")),
       ""},
      // A flag of another type names its member.
      {"IssParameterAsText", kIssuer,
       reply(200, document(kIssuer, R"(,"authorization_response_iss_parameter_supported":"true")"),
             {{"Content-Type", "application/json"}}),
       decode +
           R"(got Content-Type = application/json, but could not unmarshal as JSON: cannot unmarshal string into "authorization_response_iss_parameter_supported" of type bool)"},
      {"RequirePARAsNumber", kIssuer,
       reply(200, document(kIssuer, R"(,"require_pushed_authorization_requests":1)"),
             {{"Content-Type", "application/json"}}),
       decode +
           R"(got Content-Type = application/json, but could not unmarshal as JSON: cannot unmarshal number into "require_pushed_authorization_requests" of type bool)"},
      {"PAREndpointWithCRLF", kIssuer,
       reply(200,
             document(kIssuer,
                      R"(,"pushed_authorization_request_endpoint":"https://issuer.test/p\r\n")")),
       R"(oidc: "pushed_authorization_request_endpoint" holds a control character: "https://issuer.test/p\r\n")"},
      {"AssertionAlgsNotAList", kIssuer,
       reply(200,
             document(kIssuer, R"(,"token_endpoint_auth_signing_alg_values_supported":"RS256")"),
             {{"Content-Type", "application/json"}}),
       decode +
           R"(got Content-Type = application/json, but could not unmarshal as JSON: cannot unmarshal string into "token_endpoint_auth_signing_alg_values_supported" of type list of strings)"},
      // The issuer is checked first.
      {"IssuerBeforeEndpoints", kIssuer,
       reply(200, document("https://other.test", R"(,"token_endpoint":"\n")")),
       R"(oidc: issuer did not match the issuer returned by provider, expected "https://issuer.test/vesk" got "https://other.test")"},
      {"NullDocument", kIssuer, reply(200, "null"),
       R"(oidc: issuer did not match the issuer returned by provider, expected "https://issuer.test/vesk" got "")"},
  };
  for (const Case& c : cases) {
    // A null body decodes without complaint and is caught by the issuer check, which is why its
    // message quotes an empty issuer. IssuerBeforeEndpoints has both a wrong issuer and a line
    // feed in token_endpoint, so it would report the endpoint if the checks ran the other way
    // round.
    auto p = discoverWith(c.issuer, c.response);
    // A row that should succeed uses EXPECT, so the loop goes on after a failure. A row that
    // should fail needs ASSERT, because error() is read right after it.
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p) << c.name;
      // For rows that spell out a full message, this does not check that nothing follows it.
      EXPECT_TRUE(p.error().message().starts_with(c.error))
          << c.name << ": " << p.error().message();
    }
  }
}

TEST(DiscoveryTest, ScopesSupportedDecidesOfflineAccess) {
  // offlineAsScope is the expected answer for a document with this member, and it is not looked at
  // when error is set.
  struct Case {
    std::string member;
    bool offlineAsScope;
    std::string error;
  };
  // An absent member, null and an empty list say nothing about scopes, and the answer is then
  // true, the same as when offline_access is listed. A list that names scopes without it gives
  // false, and Offline_Access does not count because the comparison is case-sensitive.
  const Case cases[] = {
      {"", true, ""},
      {R"(,"scopes_supported":null)", true, ""},
      {R"(,"scopes_supported":[])", true, ""},
      {R"(,"scopes_supported":["openid","offline_access"])", true, ""},
      {R"(,"scopes_supported":["openid","Offline_Access"])", false, ""},
      {R"(,"scopes_supported":["openid"])", false, ""},
      {R"(,"scopes_supported":"offline_access")", false,
       R"(cannot unmarshal string into "scopes_supported" of type list of strings)"},
  };
  for (const Case& c : cases) {
    // Discovery succeeds even for the row whose scopes_supported is a string: the type of this
    // member is checked when scopesSupported() reads it, so a bad one does not cost the caller the
    // rest of the metadata.
    auto p = discoverWith(kIssuer, reply(200, document(kIssuer, c.member)));
    ASSERT_TRUE(p) << p.error().message();
    auto scopes = scopesSupported(*p);
    // offlineAsScope needs a list, and a failed read has none to give, so the row ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(scopes) << c.member;
      EXPECT_EQ(scopes.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(scopes) << c.member;
    EXPECT_EQ(offlineAsScope(*scopes), c.offlineAsScope) << c.member;
  }
  // Metadata that did not come from a document gives an error and not an empty list, which
  // offlineAsScope would have answered with true.
  EXPECT_EQ(scopesSupported(ProviderMetadata{}).error().message(), "oidc: claims not set");
}

}  // namespace
}  // namespace morvane::oidc
