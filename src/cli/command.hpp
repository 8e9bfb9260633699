#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace morvane::cli {

// A command without subcommands: long text and boolean flags bound to
// caller-owned variables, an automatic -h/--help, generated help and usage.
class Command {
 public:
  using RunAction = std::function<support::Result<void>(std::span<const std::string> positional)>;

  Command(std::string name, std::string shortDescription, RunAction run);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command(Command&&) = default;
  Command& operator=(Command&&) = default;

  // Binds a flag to `target` and stores the default there at once. A non-empty
  // default is shown in the help text unless `showDefault` is false.
  void addTextFlag(std::string name, std::string* target, std::string defaultValue,
                   std::string usage, bool showDefault = true);
  void addBoolFlag(std::string name, bool* target, bool defaultValue, std::string usage);
  // Adds --version ("version for <name>"), which prints "<name> <version>"
  // and a newline to the output and runs nothing.
  void setVersion(std::string version);

  struct Parsed {
    std::vector<std::string> positional;
    bool help = false;
    bool version = false;
  };
  // Parses the arguments from left to right into the bound variables; the first
  // malformed argument ends parsing with its error.
  support::Result<Parsed> parse(std::span<const std::string_view> args);

  // The whole help text, and the usage block (the help text from "Usage:" on).
  std::string helpText() const;
  std::string usageBlock() const;

  // Parses, then prints help (or the version) to `out`, or runs the action. Any error, from
  // parsing or from the action, is reported on `err` as "Error: <message>", the
  // usage block and an empty line, and returned.
  support::Result<void> execute(std::span<const std::string_view> args, std::ostream& out,
                                std::ostream& err);

 private:
  struct Flag {
    std::string name;
    char shorthand = 0;
    std::string usage;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    std::string shownDefault;  // empty: none shown
  };

  Flag* findLong(std::string_view name);
  Flag* findShort(char32_t letter);
  support::Result<void> set(Flag& flag, std::string_view value);

  std::string name_;
  std::string shortDescription_;
  RunAction run_;
  bool help_ = false;
  std::string version_;
  bool versionAsked_ = false;
  std::vector<Flag> flags_;
};

}  // namespace morvane::cli
