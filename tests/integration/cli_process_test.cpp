// Runs the built binary and checks what reaches each stream and the exit status.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace morvane {
namespace {

using testing_support::runProcess;

std::string usageBlock() {
  auto help = runProcess(MORVANE_BINARY, {"--help"});
  return help.out.substr(help.out.find("Usage:"));
}

TEST(CliProcessTest, HelpGoesToStandardOutputWithStatusZero) {
  auto r = runProcess(MORVANE_BINARY, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("An example OpenID Connect client\n\nUsage:\n  morvane [flags]\n"));
  EXPECT_TRUE(
      r.out.ends_with("      --tls-key string          Private key for the HTTPS cert.\n"
                      "      --version                 version for morvane\n"));
  EXPECT_EQ(r.err, "");
}

TEST(CliProcessTest, VersionGoesToStandardOutputWithStatusZero) {
  auto r = runProcess(MORVANE_BINARY, {"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("morvane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CliProcessTest, ErrorsGoToStandardErrorWithStatusTwo) {
  const std::string usage = usageBlock();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--listen", "127.0.0.1:5555", "extra"}, "surplus arguments provided"},
      {{"--listen", "127.0.0.1:5555"},
       R"(parse listen address: parse "127.0.0.1:5555": first path segment in URL cannot contain colon)"},
  };
  for (const Case& c : cases) {
    auto r = runProcess(MORVANE_BINARY, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + usage + "\n" + "error: " + c.message + "\n");
  }
}

// Hostile argument lists: huge, empty, invalid UTF-8, random bytes. Each ends
// with help, a clear error or a normal start, never a signal or a hang.
TEST(CliProcessTest, HostileArgumentsEndCleanly) {
  // The kernel caps one argument at 128 KiB; the parser itself is fed
  // megabyte arguments in its unit tests.
  constexpr std::size_t kBig = 120 * 1024;
  std::vector<std::vector<std::string>> lists = {
      {std::string(kBig, 'a')},
      {"--" + std::string(kBig, 'x')},
      {"--issuer", std::string(kBig, '\xff'), "--client-id", std::string(kBig, '\xc3')},
      {"--redirect-uri", std::string(kBig, '%')},
      {"-" + std::string(kBig, 'h')},
      {"", "", ""},
      {"--client-id=\xc3\x28", "--listen", "\xed\xa0\x80"},
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> args(1 + rng() % 4);
    for (auto& a : args) {
      a.resize(rng() % 40);
      for (auto& ch : a) ch = static_cast<char>(1 + rng() % 255);
      if (rng() % 2) a = "--" + a;
    }
    lists.push_back(args);
  }
  for (const auto& args : lists) {
    auto r = runProcess(MORVANE_BINARY, args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode;
    if (r.exitCode == 2) {
      EXPECT_NE(r.err.find("\nerror: "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace morvane
