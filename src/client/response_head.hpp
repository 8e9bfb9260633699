#pragma once

#include <cstddef>
#include <string_view>

#include "client/http.hpp"

namespace morvane::client {

// Reads a response head line by line, as curl hands it over: the status line,
// the fields, the empty line. A new status line (an interim 1xx response)
// starts the head again. Content-Length, Transfer-Encoding and Connection
// are read into the response's framing members; every other field is stored.
class ResponseHeadReader {
 public:
  // All the head bytes of one exchange, interim heads included.
  static constexpr std::size_t kMaxBytes = 1 << 20;
  // What one head may store: a real issuer sends a few dozen fields, and each
  // stored field costs its bytes and two strings' bookkeeping, far more than
  // a short line of the head (a 290 KB head of "a:" lines would make some
  // 72,000 fields).
  static constexpr std::size_t kMaxFields = 100;
  static constexpr std::size_t kMaxStoredBytes = 64 << 10;

  enum class Outcome {
    ok,             // read; the next line may come
    tooLarge,       // past kMaxBytes
    tooManyFields,  // past kMaxFields or kMaxStoredBytes
  };

  explicit ResponseHeadReader(Response& response) : response_(response) {}

  // One line, with its line end.
  Outcome read(std::string_view line);

  // Whether the empty line that ends the current head has arrived.
  bool done() const noexcept { return done_; }
  // The head bytes read so far, over every head of the exchange.
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  void statusLine(std::string_view line);

  Response& response_;
  std::size_t bytes_ = 0;
  std::size_t storedBytes_ = 0;  // of the current head, with two strings' bookkeeping a field
  bool done_ = false;
};

}  // namespace morvane::client
