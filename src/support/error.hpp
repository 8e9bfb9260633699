#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace morvane::support {

// An error is the text that reaches the user. Layers add context in front of it
// with wrap(), so the nesting of the message follows the nesting of the calls.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// fail("...") is the error branch of any Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}

// Returns "context: inner".
Error wrap(std::string_view context, const Error& inner);

// Concatenates texts with one allocation: concat("a", s, sv).
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace morvane::support
