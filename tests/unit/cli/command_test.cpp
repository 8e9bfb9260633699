/*
 * Tests the command-line parser and the command built on it. Parsing writes flag values straight
 * into variables bound beforehand and returns the help switch and positional arguments, or an
 * error for the first malformed argument. Executing parses first, then reports the error, prints
 * the help or version, or calls the run action. The parse tests therefore look at the bound
 * variables and the returned result, while the execute tests look at the two output streams and at
 * how often the action ran.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::cli {
namespace {

using support::Result;

// A command shaped like morvane's: text flags, one boolean, the help switch.
struct Fixture {
  // The command keeps pointers to these members and its action captures this, so a Fixture has to
  // stay where it was built: a copy would go on writing into the original.
  std::string issuer, clientID;
  bool debug = false;
  std::vector<std::string> ranWith;
  int runs = 0;
  // The trailing spaces and newline are there for the help layout test, which expects them
  // trimmed.
  Command command{"tool", "A tool  \n",
                  [this](std::span<const std::string> positional) -> Result<void> {
                    ++runs;
                    // Copies the arguments, because the span only borrows them for the length of
                    // the call.
                    ranWith.assign(positional.begin(), positional.end());
                    return {};
                  }};
  Fixture() {
    // Bound in a different order from the one the help prints, which is sorted by name.
    command.addTextFlag("issuer", &issuer, "http://default", "Issuer.");
    command.addTextFlag("client-id", &clientID, "", "Client.");
    command.addBoolFlag("debug", &debug, false, "Debug.");
  }
  // The views may point at temporaries in the caller's braces. Those live until the full
  // expression ends, which covers the parse, so whatever is read from the result later must not
  // refer back to them.
  Result<Command::Parsed> parse(std::vector<std::string_view> args) { return command.parse(args); }
};

struct ErrorCase {
  std::vector<std::string_view> args;
  std::string message;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ReportsTheFirstMalformedArgument) {
  Fixture f;
  // The fixture is new for each row, so no earlier flag value can affect the outcome.
  auto parsed = f.parse(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), GetParam().message);
}

// Names match exactly, with no abbreviations and no change of case, and end at the first equals
// sign, so --bogus=1=2 is reported as --bogus. After a single dash the letters are read one by
// one: in -hx the h is accepted and the message shows only the rest, -x. A shorthand is read as a
// whole UTF-8 character, and a byte that is not valid UTF-8 is shown as a hex escape between the
// quotes but left raw after them. An earlier --help does not hide a later mistake.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrorTest,
    testing::Values(
        ErrorCase{{"--bogus"}, "unknown flag: --bogus"},
        ErrorCase{{"--bogus=1=2"}, "unknown flag: --bogus"},
        ErrorCase{{"--help", "--bogus"}, "unknown flag: --bogus"},
        ErrorCase{{"--Debug"}, "unknown flag: --Debug"},
        ErrorCase{{"--deb"}, "unknown flag: --deb"},
        ErrorCase{{"-x"}, "unknown shorthand flag: 'x' in -x"},
        ErrorCase{{"-client-id=a"}, "unknown shorthand flag: 'c' in -client-id=a"},
        ErrorCase{{"-hx"}, "unknown shorthand flag: 'x' in -x"},
        ErrorCase{{"-h\xc3\xa9z"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9z"},
        ErrorCase{{"-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
        ErrorCase{{"-'"}, "unknown shorthand flag: '\\'' in -'"},
        ErrorCase{{"---debug"}, "bad flag syntax: ---debug"},
        ErrorCase{{"--=x"}, "bad flag syntax: --=x"},
        ErrorCase{{"--issuer"}, "flag needs an argument: --issuer"},
        ErrorCase{{"--debug", "--issuer"}, "flag needs an argument: --issuer"},
        ErrorCase{
            {"--debug=maybe"},
            R"(invalid argument "maybe" for "--debug" flag: parsing "maybe": invalid syntax)"},
        ErrorCase{{"--debug="},
                  R"(invalid argument "" for "--debug" flag: parsing "": invalid syntax)"},
        ErrorCase{{"--help=yes"},
                  R"(invalid argument "yes" for "-h, --help" flag: parsing "yes": invalid syntax)"},
        ErrorCase{{"-h=no"},
                  R"(invalid argument "no" for "-h, --help" flag: parsing "no": invalid syntax)"},
        ErrorCase{{"--debug=\n"},
                  R"(invalid argument "\n" for "--debug" flag: parsing "\n": invalid syntax)"}));

TEST(ParseTest, BooleanSpellings) {
  for (std::string_view v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.parse({std::string("--debug=") + std::string(v)})) << v;
    EXPECT_TRUE(f.debug) << v;
  }
  for (std::string_view v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    // The plain --debug sets the flag to true first, so a false result proves that the second
    // value was written and is not just the default.
    ASSERT_TRUE(f.parse({"--debug", std::string("--debug=") + std::string(v)})) << v;
    EXPECT_FALSE(f.debug) << v;
  }
  Fixture f;
  // Only the listed spellings count: all lower case, all capitals or a leading capital, not a free
  // mix.
  EXPECT_FALSE(f.parse({"--debug=tRUE"}));
}

TEST(ParseTest, EdgeCases) {
  struct Case {
    std::vector<std::string> args;
    // Every row states the issuer, since its default is not empty; the fields after it can be left
    // out when they keep their defaults.
    std::string issuer, clientID = {};
    bool debug = false, help = false;
    std::vector<std::string> positional = {};
  };
  // A repeated flag keeps its last value, for text and for switches alike: --help followed by
  // --help=0 leaves help off. An empty value, whether written after the equals sign or as its own
  // argument, replaces the default.
  const Case cases[] = {
      // Defaults are stored when the flags are bound.
      {.args = {}, .issuer = "http://default"},
      // A boolean never takes the next argument as its value.
      {.args = {"--debug", "false"},
       .issuer = "http://default",
       .debug = true,
       .positional = {"false"}},
      {.args = {"--debug=false"}, .issuer = "http://default"},
      // A text flag takes the next argument, whatever it looks like.
      {.args = {"--client-id", "--debug"}, .issuer = "http://default", .clientID = "--debug"},
      {.args = {"--client-id", "-h"}, .issuer = "http://default", .clientID = "-h"},
      {.args = {"--client-id", "a", "--client-id", "b"},
       .issuer = "http://default",
       .clientID = "b"},
      {.args = {"--issuer=a=b==c"}, .issuer = "a=b==c"},
      {.args = {"--issuer="}, .issuer = ""},
      {.args = {"--issuer", ""}, .issuer = ""},
      // "--" ends the flags; "-" alone and the empty text are positional.
      {.args = {"--", "--debug", "-h"},
       .issuer = "http://default",
       .positional = {"--debug", "-h"}},
      {.args = {"a", "-", "", "--debug", "b"},
       .issuer = "http://default",
       .debug = true,
       .positional = {"a", "-", "", "b"}},
      {.args = {"--help=false"}, .issuer = "http://default"},
      {.args = {"-h", "extra"}, .issuer = "http://default", .help = true, .positional = {"extra"}},
      {.args = {"-hh"}, .issuer = "http://default", .help = true},
      {.args = {"--debug", "--help"}, .issuer = "http://default", .debug = true, .help = true},
      {.args = {"-h=1"}, .issuer = "http://default", .help = true},
      {.args = {"--help", "--help=0"}, .issuer = "http://default"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The views point into the strings of the table row, which outlives the parse.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    auto parsed = f.command.parse(args);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(c.args) << parsed.error().message();
    EXPECT_EQ(f.issuer, c.issuer) << testing::PrintToString(c.args);
    EXPECT_EQ(f.clientID, c.clientID) << testing::PrintToString(c.args);
    EXPECT_EQ(f.debug, c.debug) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed->help, c.help) << testing::PrintToString(c.args);
    EXPECT_EQ(parsed->positional, c.positional) << testing::PrintToString(c.args);
  }
}

TEST(ExecuteTest, HelpGoesToOutAndSkipsTheRunAction) {
  Fixture f;
  std::ostringstream out, err;
  // The positional argument comes first to show that help wins wherever it stands in the list.
  std::vector<std::string_view> args = {"extra", "-h"};
  ASSERT_TRUE(f.command.execute(args, out, err));
  EXPECT_EQ(out.str(), f.command.helpText());
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(f.runs, 0);
}

TEST(ExecuteTest, HelpLayoutTrimsDescriptionAndAlignsColumns) {
  Fixture f;
  // The help row appears although the fixture never binds it. Descriptions start three spaces
  // after the longest entry, --client-id string, and a default is printed only where it says
  // something: the empty text and false are left out.
  EXPECT_EQ(f.command.helpText(),
            "A tool\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "\n"
            "Flags:\n"
            "      --client-id string   Client.\n"
            "      --debug              Debug.\n"
            "  -h, --help               help for tool\n"
            "      --issuer string      Issuer. (default \"http://default\")\n");
}

// --version answers before anything runs, after the help, and is listed.
TEST(ExecuteTest, VersionGoesToOutAndSkipsTheRunAction) {
  struct Case {
    std::vector<std::string_view> args;
    bool help;  // what the output is: the help, or the version line
  };
  const Case cases[] = {
      {{"--version"}, false},
      {{"extra", "--debug", "--version"}, false},
      {{"--version=true"}, false},
      {{"--version", "-h"}, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Set before the call, so the help expected in the last row lists --version as well.
    f.command.setVersion("1.2.3");
    std::ostringstream out, err;
    ASSERT_TRUE(f.command.execute(c.args, out, err)) << testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.help ? f.command.helpText() : "tool 1.2.3\n")
        << testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(f.runs, 0);
  }
  Fixture f;
  f.command.setVersion("1.2.3");
  // The version row falls after issuer by the same sorting by name, and its description uses the
  // command's own name.
  EXPECT_NE(f.command.usageBlock().find("  -h, --help               help for tool\n"
                                        "      --issuer string      Issuer. (default "
                                        "\"http://default\")\n"
                                        "      --version            version for tool\n"),
            std::string::npos)
      << f.command.usageBlock();
  std::ostringstream out, err;
  // Giving the flag is not enough: its value decides, so false lets the command run as usual.
  std::vector<std::string_view> off = {"--version=false"};
  ASSERT_TRUE(f.command.execute(off, out, err));
  EXPECT_EQ(f.runs, 1) << "--version=false runs the command";
}

TEST(ExecuteTest, RunsWithPositionalArguments) {
  Fixture f;
  std::ostringstream out, err;
  std::vector<std::string_view> args = {"a", "--debug", "b"};
  ASSERT_TRUE(f.command.execute(args, out, err));
  EXPECT_EQ(f.runs, 1);
  // The flag between the two arguments is taken out and the order of the rest is kept.
  EXPECT_EQ(f.ranWith, (std::vector<std::string>{"a", "b"}));
  // Joining both streams checks in one step that a successful run prints nothing of its own.
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST(ExecuteTest, ErrorsFromParserAndActionGetTheSameReport) {
  Fixture f;
  const std::string expected = "Error: unknown flag: --bogus\n" + f.command.usageBlock() + "\n";
  std::ostringstream out, err;
  // Help stands before the bad flag, yet the error wins: help is acted on only once the whole list
  // has parsed.
  std::vector<std::string_view> args = {"--help", "--bogus"};
  auto ran = f.command.execute(args, out, err);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "unknown flag: --bogus");
  EXPECT_EQ(err.str(), expected);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(f.runs, 0);

  // This error comes from the action instead of the parser, and must get the same frame: the Error
  // line, the usage block and one more newline.
  Command failing("tool", "A tool", [](std::span<const std::string>) -> Result<void> {
    return support::fail("it broke");
  });
  std::ostringstream out2, err2;
  ASSERT_FALSE(failing.execute({}, out2, err2));
  EXPECT_EQ(err2.str(), "Error: it broke\n" + failing.usageBlock() + "\n");
}

// Arbitrary argument lists give a result or an error, never a crash or a hang.
TEST(ParseTest, ArbitraryBytesNeverCrash) {
  // The fixed seed gives the same lists on every run, so a failure can be repeated. Taking
  // remainders instead of using a standard distribution keeps them the same across library
  // implementations too.
  std::mt19937 rng(20261216);
  // The count 10 takes in the final NUL, which would otherwise end the string. The added letters
  // make real flag names possible, next to broken UTF-8 and stray dashes.
  const std::string alphabet = std::string("-=h\x80\xff\xc3\xa9 \n\0", 10) + "debugissuer";
  for (int round = 0; round < 3000; ++round) {
    // Gives 0 to 4 arguments of 0 to 11 bytes each, so empty lists and empty arguments occur as
    // well.
    std::vector<std::string> args(rng() % 5);
    for (auto& a : args) {
      const std::size_t n = rng() % 12;
      for (std::size_t i = 0; i < n; ++i) a.push_back(alphabet[rng() % alphabet.size()]);
    }
    Fixture f;
    // Made only after the strings are filled, since appending to a string can move its bytes and
    // leave a view dangling.
    std::vector<std::string_view> views(args.begin(), args.end());
    auto parsed = f.command.parse(views);
    if (!parsed) {
      // Either outcome is accepted, but an error has to say something.
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
}

TEST(ParseTest, MegabyteArgumentsAreHandledWhole) {
  // 1 << 20 is 1,048,576 bytes.
  const std::string huge(1 << 20, 'q');
  Fixture f;
  // Covers both ways of passing a value: as the next argument and after an equals sign.
  ASSERT_TRUE(f.parse({"--issuer", huge, "--client-id=" + huge}));
  EXPECT_EQ(f.issuer, huge);
  EXPECT_EQ(f.clientID, huge);
  Fixture g;
  auto bad = g.parse({"--" + huge});
  ASSERT_FALSE(bad);
  // The unknown name is repeated in full, with nothing cut off.
  EXPECT_EQ(bad.error().message(), "unknown flag: --" + huge);
}

}  // namespace
}  // namespace morvane::cli
