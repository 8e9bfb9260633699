#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"

namespace morvane {
namespace {

struct StartupCase {
  std::string name;
  std::vector<std::string> positional;
  std::string redirectURI;
  std::string listen;
  std::string message;
};

class StartupTest : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupTest, RefusesInOrder) {
  const StartupCase& c = GetParam();
  app a;
  a.redirectURI = c.redirectURI;
  Settings s;
  s.listen = c.listen;
  // Nothing listens there: a start-up that gets as far as discovery fails fast.
  s.issuerURL = "http://127.0.0.1:1";
  auto ran = runStartup(a, s, c.positional);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().message().starts_with(c.message)) << ran.error().message();
  EXPECT_EQ(a.client == nullptr, !c.message.starts_with("failed to query provider"));
}

const std::string kRedirect = "http://127.0.0.1:5555/callback";
const std::string kListen = "http://127.0.0.1:5555";
const std::string kLater =
    R"(failed to query provider "http://127.0.0.1:1": Get "http://127.0.0.1:1/.well-known/openid-configuration": )";

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupTest,
    testing::Values(
        // Positional arguments come first, before either URL is looked at.
        StartupCase{"Positional", {"extra"}, "%zz", "127.0.0.1:5555", "surplus arguments provided"},
        StartupCase{
            "RedirectBeforeListen",
            {},
            "127.0.0.1:5555/cb",
            "127.0.0.1:5555",
            R"(parse redirect-uri: parse "127.0.0.1:5555/cb": first path segment in URL cannot contain colon)"},
        StartupCase{"RedirectBadEscape",
                    {},
                    "http://h/%g0",
                    kListen,
                    R"(parse redirect-uri: parse "http://h/%g0": invalid URL escape "%g0")"},
        StartupCase{
            "ListenWithoutScheme",
            {},
            kRedirect,
            "127.0.0.1:5555",
            R"(parse listen address: parse "127.0.0.1:5555": first path segment in URL cannot contain colon)"},
        StartupCase{"ListenLeadingColon",
                    {},
                    kRedirect,
                    ":5555",
                    R"(parse listen address: parse ":5555": missing protocol scheme)"},
        StartupCase{
            "ListenBadPort",
            {},
            kRedirect,
            "http://127.0.0.1:55x",
            R"(parse listen address: parse "http://127.0.0.1:55x": invalid port ":55x" after host)"},
        // The callback route is checked after both URLs parse.
        StartupCase{"CallbackEmptyPath",
                    {},
                    "http://127.0.0.1:5555",
                    kListen,
                    R"(redirect-uri path "" cannot be used as the callback route)"},
        StartupCase{"CallbackOpaque",
                    {},
                    "localhost:5555/callback",
                    kListen,
                    R"(redirect-uri path "" cannot be used as the callback route)"},
        StartupCase{"CallbackRelative",
                    {},
                    "callback",
                    kListen,
                    R"(redirect-uri path "callback" cannot be used as the callback route)"},
        StartupCase{"CallbackRoot",
                    {},
                    "http://127.0.0.1:5555/",
                    kListen,
                    R"(redirect-uri path "/" cannot be used as the callback route)"},
        StartupCase{"CallbackLogin",
                    {},
                    "http://127.0.0.1:5555/login?x=1",
                    kListen,
                    R"(redirect-uri path "/login" cannot be used as the callback route)"},
        StartupCase{"CallbackDotSegment",
                    {},
                    "http://h/a/../cb",
                    kListen,
                    R"(redirect-uri path "/a/../cb" cannot be used as the callback route)"},
        StartupCase{"CallbackDoubleSlash",
                    {},
                    "http://h//cb",
                    kListen,
                    R"(redirect-uri path "//cb" cannot be used as the callback route)"},
        // Usable callbacks go on to discovery.
        StartupCase{"Defaults", {}, kRedirect, kListen, kLater},
        StartupCase{"SubtreeCallback", {}, "http://127.0.0.1:5555/cb/", kListen, kLater},
        StartupCase{"LoginSubtree", {}, "http://h/login/", kListen, kLater},
        StartupCase{"RelativeCallback", {}, "/callback", kListen, kLater},
        StartupCase{"EncodedCallback", {}, "http://h/c%41llback", kListen, kLater},
        // The listen scheme is judged only after discovery.
        StartupCase{"ListenOtherScheme", {}, kRedirect, "ftp://127.0.0.1:5555", kLater},
        StartupCase{"ListenOpaque", {}, kRedirect, "localhost:5555", kLater},
        StartupCase{"ListenEmpty", {}, kRedirect, "", kLater}),
    [](const testing::TestParamInfo<StartupCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvane
