#pragma once

#include <string>
#include <vector>

namespace morvane::testing_support {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, standard input closed, and collects both output
// streams. Kills the process and fails the result after `timeoutSeconds`.
// `env` entries ("NAME=value") are added to, or replace, the test's own environment.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         int timeoutSeconds = 30, const std::vector<std::string>& env = {});

}  // namespace morvane::testing_support
