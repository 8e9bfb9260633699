#include "client/http.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace morvane::client {

std::string_view headerValue(const support::NameValuePairs& headers,
                             std::string_view name) noexcept {
  for (const auto& [key, value] : headers) {
    if (support::equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!support::isToken(out)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Response::statusLine() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

}  // namespace morvane::client
