#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  // A write to a closed standard error, or to a socket the peer has reset,
  // fails with EPIPE where it happens instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  morvane::cli::Command command = morvane::cmd();
  auto ran = command.execute(args, std::cout, std::cerr);
  if (!ran) {
    const std::string line = morvane::support::concat("error: ", ran.error().message(), "\n");
    std::cerr << line << std::flush;
    return 2;
  }
  return 0;
}
