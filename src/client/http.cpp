/*
 * Puts header names into canonical case and formats a status line.
 */
#include "client/http.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace morvane::client {

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!support::isToken(out)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? support::asciiUpper(c) : support::asciiLower(c);
    // True after a dash, so "x-api-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::string Response::statusLine() const {
  std::string text = std::to_string(status);
  // An empty reason leaves no trailing space.
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

}  // namespace morvane::client
