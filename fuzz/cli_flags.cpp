// The flag parser with the program's own command: the input is an argument
// list, one argument per piece between NULs or newlines.

#include <algorithm>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 16 << 10) return 0;
  std::string_view input = fuzz::text(data, size);
  const std::vector<std::string_view> args =
      input.empty() ? std::vector<std::string_view>()
                    : fuzz::split(input, [](char c) { return c == '\0' || c == '\n'; });

  cli::Command command = cmd();
  auto parsed = command.parse(args);
  if (!parsed) {
    fuzz::check(!parsed.error().message().empty(), "a parse error has a message");
    return 0;
  }
  fuzz::check(parsed->positional.size() <= args.size(), "no more positionals than arguments");
  for (const std::string& p : parsed->positional) {
    fuzz::check(std::find(args.begin(), args.end(), p) != args.end(),
                "every positional is one of the arguments");
  }
  return 0;
}
