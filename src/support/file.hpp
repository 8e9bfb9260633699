#pragma once

#include <string>

#include "support/error.hpp"

namespace morvane::support {

// The whole contents of a file. Errors: "open <path>: <system error>" or
// "read <path>: <system error>" (a directory fails to read).
Result<std::string> readFile(const std::string& path);

}  // namespace morvane::support
