#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace morvane::testing_support {

// Whether two JSON values are the same to the type of every number (the
// library's own == takes 1 and 1.0 for equal) and the order of every member.
inline bool sameJSON(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !sameJSON(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace morvane::testing_support
