#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace morvane {
namespace {

constexpr const char* kHelp =
    "An example OpenID Connect client\n"
    "\n"
    "Usage:\n"
    "  morvane [flags]\n"
    "\n"
    "Flags:\n"
    "      --client-id string        OAuth2 client ID of this application. (default \"morvane\")\n"
    "      --client-key string       Private key (PEM) of this application: sign client "
    "assertions (private_key_jwt) instead of sending the secret.\n"
    "      --client-key-id string    Key ID (kid) of the client key. Defaults to its RFC 7638 "
    "thumbprint.\n"
    "      --client-secret string    OAuth2 client secret of this application.\n"
    "      --debug                   Print all request and responses from the OpenID Connect "
    "issuer.\n"
    "      --dpop-key string         EC P-256 private key (PEM) for DPoP proofs, shared by "
    "instances "
    "behind one load balancer. Defaults to a key made at start-up.\n"
    "  -h, --help                    help for morvane\n"
    "      --issuer string           URL of the OpenID Connect issuer. (default "
    "\"http://127.0.0.1:5556/vesk\")\n"
    "      --issuer-root-ca string   Root certificate authorities for the issuer. Defaults to host "
    "certs.\n"
    "      --listen string           HTTP(S) address to listen at. (default "
    "\"http://127.0.0.1:5555\")\n"
    "      --redirect-uri string     Callback URL for OAuth2 responses. (default "
    "\"http://127.0.0.1:5555/callback\")\n"
    "      --tls-cert string         X509 cert file to present when serving HTTPS.\n"
    "      --tls-key string          Private key for the HTTPS cert.\n"
    "      --version                 version for morvane\n";

TEST(MorvaneCommandTest, HelpTextIsExact) {
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"--help"}, {"-h"}, {"-h", "extra"}, {"--debug", "--help"}, {"help", "--help"}}) {
    cli::Command command = cmd();
    std::ostringstream out, err;
    ASSERT_TRUE(command.execute(args, out, err)) << testing::PrintToString(args);
    EXPECT_EQ(out.str(), kHelp);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(MorvaneCommandTest, VersionIsTheProjects) {
  cli::Command command = cmd();
  std::ostringstream out, err;
  std::vector<std::string_view> args = {"--version"};
  ASSERT_TRUE(command.execute(args, out, err));
  EXPECT_EQ(out.str(), std::string("morvane ") + MORVANE_TEST_VERSION + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST(MorvaneCommandTest, ErrorReportIsErrorLineUsageAndEmptyLine) {
  const std::string usage = std::string(kHelp).substr(std::string(kHelp).find("Usage:"));
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--debug=maybe"},
       R"(invalid argument "maybe" for "--debug" flag: parsing "maybe": invalid syntax)"},
      {{"--issuer"}, "flag needs an argument: --issuer"},
      // Positional arguments reach the start-up routine, which refuses them.
      {{"--debug", "false"}, "surplus arguments provided"},
      {{"--", "--debug"}, "surplus arguments provided"},
      {{"help"}, "surplus arguments provided"},
  };
  for (const Case& c : cases) {
    cli::Command command = cmd();
    std::ostringstream out, err;
    auto ran = command.execute(c.args, out, err);
    ASSERT_FALSE(ran) << testing::PrintToString(c.args);
    EXPECT_EQ(ran.error().message(), c.message);
    EXPECT_EQ(err.str(), "Error: " + c.message + "\n" + usage + "\n");
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace morvane
