/*
 * Registers flags as pointers to variables that the caller or the command owns, fills those
 * variables from the argument list, then prints help, prints the version or runs the action.
 * Adding a flag writes its default at once, and parsing overwrites it, so flags have to be added
 * before execute is called and their targets must outlive it. The action is handed the positional
 * arguments alone and finds flag values in the variables. A failure in parsing or in the action is
 * both printed with the usage text and returned.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <array>

#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::cli {
namespace {

using support::concat;
using support::fail;
using support::Result;

// Only these exact spellings count: "tRUE", "yes" and the empty string are all errors.
Result<bool> parseBool(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) return false;
  return fail(concat("parsing ", support::quote(value), ": invalid syntax"));
}

}  // namespace

Command::Command(std::string name, std::string shortDescription, RunAction run)
    : name_(std::move(name)), shortDescription_(std::move(shortDescription)), run_(std::move(run)) {
  // The usage text reads name_, since the parameter was moved from above. The flag holds the
  // address of this object's own help_, so the object has to stay in place while parsing can
  // happen.
  flags_.push_back(Flag{.name = "help",
                        .shorthand = 'h',
                        .usage = "help for " + name_,
                        .boolean = &help_,
                        .shownDefault = {}});
}

// The default is copied into the target before it may be moved into shownDefault. With showDefault
// false that stays empty, and the usage block then prints no default.
void Command::addTextFlag(std::string name, std::string* target, std::string defaultValue,
                          std::string usage, bool showDefault) {
  *target = defaultValue;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .text = target,
                        .shownDefault = showDefault ? std::move(defaultValue) : std::string()});
}

void Command::addBoolFlag(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .boolean = target,
                        .shownDefault = defaultValue ? "true" : ""});
}

// Until this is called, "--version" is an unknown flag.
void Command::setVersion(std::string version) {
  version_ = std::move(version);
  flags_.push_back(Flag{.name = "version",
                        .usage = "version for " + name_,
                        .boolean = &versionAsked_,
                        .shownDefault = {}});
}

// The pointer leads into flags_, so adding a flag can invalidate it.
Command::Flag* Command::findLong(std::string_view name) {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

Command::Flag* Command::findShort(char32_t letter) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) {
    // Zero marks a flag without a shorthand; the first test keeps a NUL character from matching
    // such a flag.
    return f.shorthand != 0 && static_cast<char32_t>(f.shorthand) == letter;
  });
  return it == flags_.end() ? nullptr : &*it;
}

// Text is taken as it stands, even when empty. A boolean that does not parse leaves its target
// unchanged.
Result<void> Command::set(Flag& flag, std::string_view value) {
  if (flag.text != nullptr) {
    flag.text->assign(value);
    return {};
  }
  auto parsed = parseBool(value);
  if (!parsed) {
    const std::string shownName =
        flag.shorthand != 0 ? concat("-", std::string_view(&flag.shorthand, 1), ", --", flag.name)
                            : concat("--", flag.name);
    return fail(concat("invalid argument ", support::quote(value), " for ",
                       support::quote(shownName), " flag: ", parsed.error().message()));
  }
  *flag.boolean = *parsed;
  return {};
}

// Targets are written as each flag is met, so an error midway leaves the earlier flags set.
Result<Command::Parsed> Command::parse(std::span<const std::string_view> args) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The empty string and a lone "-" are positional, and flags may still follow them.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.positional.emplace_back(arg);
      continue;
    }
    // Has to come before the long-flag branch, which reads the first character after the two
    // dashes.
    if (arg == "--") {
      for (++i; i < args.size(); ++i) parsed.positional.emplace_back(args[i]);
      break;
    }

    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      if (name[0] == '-' || name[0] == '=') return fail(concat("bad flag syntax: ", arg));
      // The first '=' splits: "--a=b=c" gives the value "b=c", and "--a=" gives an empty value
      // rather than none.
      const std::size_t eq = name.find('=');
      const bool hasValue = eq != std::string_view::npos;
      const std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view();
      name = name.substr(0, eq);
      Flag* flag = findLong(name);
      if (flag == nullptr) return fail(concat("unknown flag: --", name));
      // A boolean never takes the next argument: "--help false" sets help and leaves "false"
      // positional. A text flag takes it even when it starts with a dash.
      if (hasValue) {
        if (auto ok = set(*flag, value); !ok) return std::unexpected(std::move(ok.error()));
      } else if (flag->boolean != nullptr) {
        *flag->boolean = true;
      } else if (i + 1 < args.size()) {
        flag->text->assign(args[++i]);
      } else {
        return fail(concat("flag needs an argument: ", arg));
      }
      continue;
    }

    // One or more one-letter flags; a letter is one character, not one byte.
    std::string_view letters = arg.substr(1);
    while (!letters.empty()) {
      const support::DecodedRune letter = support::decodeRune(letters);
      const std::string_view character = letters.substr(0, letter.width);
      Flag* flag = letter.valid ? findShort(letter.rune) : nullptr;
      // For "-hxy", h is set and removed first, so the error names x in "-xy".
      if (flag == nullptr) {
        return fail(
            concat("unknown shorthand flag: ", support::quoteChar(character), " in -", letters));
      }
      letters.remove_prefix(letter.width);
      // Everything after '=' is the value, as in "-h=false", so no more letters follow.
      if (letters.starts_with('=')) {
        if (auto ok = set(*flag, letters.substr(1)); !ok)
          return std::unexpected(std::move(ok.error()));
        break;
      }
      if (flag->boolean != nullptr) {
        *flag->boolean = true;
      } else if (!letters.empty()) {
        flag->text->assign(letters);
        break;
      } else if (i + 1 < args.size()) {
        flag->text->assign(args[++i]);
      } else {
        return fail(
            concat("flag needs an argument: ", support::quoteChar(character), " in -", character));
      }
    }
  }
  // Reached only when every argument parsed: "-h --bogus" is an error, not a request for help.
  parsed.help = help_;
  parsed.version = versionAsked_;
  return parsed;
}

std::string Command::usageBlock() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  // The six spaces stand in for "  -h, ", so long names line up with or without a shorthand.
  auto leftPart = [](const Flag& f) {
    std::string left = f.shorthand != 0
                           ? concat("  -", std::string_view(&f.shorthand, 1), ", --", f.name)
                           : concat("      --", f.name);
    if (f.text != nullptr) left += " string";
    return left;
  };
  std::size_t width = 0;
  for (const Flag* f : sorted) width = std::max(width, leftPart(*f).size());

  std::string out = concat("Usage:\n  ", name_, " [flags]\n\nFlags:\n");
  for (const Flag* f : sorted) {
    const std::string left = leftPart(*f);
    out += left;
    // With just help (12 bytes) and version (15), width is 15: help gets 6 spaces and version 3.
    // As width is the maximum over the same strings, the subtraction cannot wrap.
    out.append(width - left.size() + 3, ' ');
    out += f->usage;
    if (!f->shownDefault.empty()) {
      out += " (default ";
      out += f->text != nullptr ? support::quote(f->shownDefault) : f->shownDefault;
      out += ")";
    }
    out += '\n';
  }
  return out;
}

std::string Command::helpText() const {
  return concat(support::trimEndOf(shortDescription_, " \t\n\r"), "\n\n", usageBlock());
}

Result<void> Command::execute(std::span<const std::string_view> args, std::ostream& out,
                              std::ostream& err) {
  // The message is printed before the error is moved into the result.
  auto report = [&](support::Error e) -> Result<void> {
    err << concat("Error: ", e.message(), "\n", usageBlock(), "\n") << std::flush;
    return std::unexpected(std::move(e));
  };
  auto parsed = parse(args);
  if (!parsed) return report(std::move(parsed.error()));
  // Help wins over version when both are given, and either one keeps the action from running.
  if (parsed->help) {
    out << helpText() << std::flush;
    return {};
  }
  if (parsed->version) {
    out << concat(name_, " ", version_, "\n") << std::flush;
    return {};
  }
  auto ran = run_(parsed->positional);
  if (!ran) return report(std::move(ran.error()));
  return {};
}

}  // namespace morvane::cli
