/*
 * Pins the order in which runStartup refuses a bad configuration: surplus arguments, redirect URI,
 * listen address, callback route, then provider discovery. Each table row gives one configuration
 * and the start of the error it must produce, so a row with several faults shows which check comes
 * first. No row starts up successfully: configurations that pass the local checks still fail at
 * discovery, because the issuer points at a port where nothing answers. How far a run got is also
 * read from whether the app has a client.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"

namespace morvane {
namespace {

struct StartupCase {
  std::string name;
  // Rows that leave this out get an empty list, so the first check passes.
  std::vector<std::string> positional;
  std::string redirectURI;
  std::string listen;
  // A prefix of the expected error, not its full text.
  std::string message;
};

class StartupTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupTest, RefusesInOrder) {
  // Each row builds its own app and settings, so nothing carries over from one start-up to the
  // next.
  const StartupCase& c = GetParam();
  app a;
  a.redirectURI = c.redirectURI;
  Settings s;
  s.listen = c.listen;
  // Nothing listens there: a start-up that gets as far as discovery fails fast.
  s.issuerURL = "http://127.0.0.1:1";
  auto ran = runStartup(a, s, c.positional);
  // Has to stop the test here, since the error is read next and exists only after a failure.
  ASSERT_FALSE(ran);
  // Only the start is compared, because a discovery error ends with the reason the connection
  // failed, which differs between systems.
  EXPECT_TRUE(ran.error().message().starts_with(c.message)) << ran.error().message();
  // The client must be unset after a refusal by a local check, and set once discovery was tried,
  // even though discovery failed. A change that creates it earlier or clears it on failure breaks
  // this line.
  EXPECT_EQ(a.client == nullptr, !c.message.starts_with("failed to query provider"));
}

const std::string kRedirect = "http://127.0.0.1:5555/callback";
const std::string kListen = "http://127.0.0.1:5555";
// Stops right after the last colon and space, where the connection error begins. It also fixes the
// discovery address as the issuer followed by the well-known path.
const std::string kLater =
    R"(failed to query provider "http://127.0.0.1:1": Get "http://127.0.0.1:1/.well-known/openid-configuration": )";

// The first row is wrong in all three inputs, so its message proves that arguments are checked
// first. The route check looks at the path alone: /login?x=1 is refused as /login, while /login/
// is a different route and passes. In localhost:5555/callback the part before the colon is read as
// a scheme, which leaves an empty path. A path needs its leading slash, so callback is refused and
// /callback passes even without a host. A new row needs a unique name made of letters, digits or
// underscores, since the last argument turns it into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartupTest,
    testing::Values(
        // Positional arguments come first, before either URL is looked at.
        StartupCase{.name = "Positional",
                    .positional = {"extra"},
                    .redirectURI = "%zz",
                    .listen = "127.0.0.1:5555",
                    .message = "surplus arguments provided"},
        StartupCase{
            .name = "RedirectBeforeListen",
            .redirectURI = "127.0.0.1:5555/cb",
            .listen = "127.0.0.1:5555",
            .message =
                R"(parse redirect-uri: parse "127.0.0.1:5555/cb": first path segment in URL cannot contain colon)"},
        StartupCase{
            .name = "RedirectBadEscape",
            .redirectURI = "http://h/%g0",
            .listen = kListen,
            .message = R"(parse redirect-uri: parse "http://h/%g0": invalid URL escape "%g0")"},
        StartupCase{
            .name = "ListenWithoutScheme",
            .redirectURI = kRedirect,
            .listen = "127.0.0.1:5555",
            .message =
                R"(parse listen address: parse "127.0.0.1:5555": first path segment in URL cannot contain colon)"},
        StartupCase{.name = "ListenLeadingColon",
                    .redirectURI = kRedirect,
                    .listen = ":5555",
                    .message = R"(parse listen address: parse ":5555": missing protocol scheme)"},
        StartupCase{
            .name = "ListenBadPort",
            .redirectURI = kRedirect,
            .listen = "http://127.0.0.1:55x",
            .message =
                R"(parse listen address: parse "http://127.0.0.1:55x": invalid port ":55x" after host)"},
        // The callback route is checked after both URLs parse.
        StartupCase{.name = "CallbackEmptyPath",
                    .redirectURI = "http://127.0.0.1:5555",
                    .listen = kListen,
                    .message = R"(redirect-uri path "" cannot be used as the callback route)"},
        StartupCase{.name = "CallbackOpaque",
                    .redirectURI = "localhost:5555/callback",
                    .listen = kListen,
                    .message = R"(redirect-uri path "" cannot be used as the callback route)"},
        StartupCase{
            .name = "CallbackRelative",
            .redirectURI = "callback",
            .listen = kListen,
            .message = R"(redirect-uri path "callback" cannot be used as the callback route)"},
        StartupCase{.name = "CallbackRoot",
                    .redirectURI = "http://127.0.0.1:5555/",
                    .listen = kListen,
                    .message = R"(redirect-uri path "/" cannot be used as the callback route)"},
        StartupCase{
            .name = "CallbackLogin",
            .redirectURI = "http://127.0.0.1:5555/login?x=1",
            .listen = kListen,
            .message = R"(redirect-uri path "/login" cannot be used as the callback route)"},
        StartupCase{
            .name = "CallbackDotSegment",
            .redirectURI = "http://h/a/../cb",
            .listen = kListen,
            .message = R"(redirect-uri path "/a/../cb" cannot be used as the callback route)"},
        StartupCase{.name = "CallbackDoubleSlash",
                    .redirectURI = "http://h//cb",
                    .listen = kListen,
                    .message = R"(redirect-uri path "//cb" cannot be used as the callback route)"},
        // Usable callbacks go on to discovery.
        StartupCase{
            .name = "Defaults", .redirectURI = kRedirect, .listen = kListen, .message = kLater},
        StartupCase{.name = "SubtreeCallback",
                    .redirectURI = "http://127.0.0.1:5555/cb/",
                    .listen = kListen,
                    .message = kLater},
        StartupCase{.name = "LoginSubtree",
                    .redirectURI = "http://h/login/",
                    .listen = kListen,
                    .message = kLater},
        StartupCase{.name = "RelativeCallback",
                    .redirectURI = "/callback",
                    .listen = kListen,
                    .message = kLater},
        StartupCase{.name = "EncodedCallback",
                    .redirectURI = "http://h/c%41llback",
                    .listen = kListen,
                    .message = kLater},
        // The listen scheme is judged only after discovery.
        StartupCase{.name = "ListenOtherScheme",
                    .redirectURI = kRedirect,
                    .listen = "ftp://127.0.0.1:5555",
                    .message = kLater},
        StartupCase{.name = "ListenOpaque",
                    .redirectURI = kRedirect,
                    .listen = "localhost:5555",
                    .message = kLater},
        StartupCase{
            .name = "ListenEmpty", .redirectURI = kRedirect, .listen = "", .message = kLater}),
    [](const testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvane
