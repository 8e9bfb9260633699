#pragma once

#include <cstddef>
#include <string>

#include "support/error.hpp"

namespace morvane::support {

// The whole contents of a file. Errors: "open <path>: <system error>" or
// "read <path>: <system error>" (a directory fails to read); with a
// `maxBytes` (0: none), "read <path>: longer than <maxBytes> bytes" past it.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = 0);

}  // namespace morvane::support
