#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morvane::support {

// Names and values in the order they were given, a name possibly repeated:
// header fields, form values, request parameters.
using NameValuePairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace morvane::support
