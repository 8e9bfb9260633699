/*
 * Builds a Response from head lines, which must be passed to read in the order they arrive. Each
 * status line resets the response and the per-head state, so the last head is the one that
 * remains, while the total byte count runs on across heads. Limits are checked before a field is
 * stored, so a refused field never reaches the response.
 */
#include "client/response_head.hpp"

#include <climits>
#include <cstdint>
#include <string>

#include "support/text.hpp"

namespace morvane::client {
namespace {

constexpr std::size_t kStoredFieldOverhead = 2 * sizeof(std::string);

}  // namespace

ResponseHeadReader::Outcome ResponseHeadReader::read(std::string_view line) {
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) return Outcome::tooLarge;
  if (line.starts_with("HTTP/")) {
    statusLine(line);
    return Outcome::ok;
  }
  line = support::trimHeaderLine(line);
  if (line.empty()) {
    done_ = true;
    return Outcome::ok;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Outcome::ok;
  std::string name = canonicalHeaderName(line.substr(0, colon));
  const std::string_view value = support::trimHeaderLine(line.substr(colon + 1));
  Response& r = response_;
  // Content-Length and Transfer-Encoding return early, so they are neither stored nor counted
  // against the field limits.
  if (name == "Content-Length") {
    if (const auto length = support::parseDigits(value)) r.contentLength = *length;
    return Outcome::ok;
  }
  if (name == "Transfer-Encoding") {
    r.chunked = r.chunked || support::hasListToken(value, "chunked");
    return Outcome::ok;
  }
  // There is no return here: Connection sets the flag and is then stored and counted like an
  // ordinary field.
  if (name == "Connection" && support::hasListToken(value, "close")) r.close = true;
  storedBytes_ += name.size() + value.size() + kStoredFieldOverhead;
  if (r.headers.size() >= kMaxFields || storedBytes_ > kMaxStoredBytes)
    return Outcome::tooManyFields;
  r.headers.emplace_back(std::move(name), value);
  return Outcome::ok;
}

// A new status line: an interim 1xx response or the final one.
void ResponseHeadReader::statusLine(std::string_view line) {
  Response& r = response_;
  // Drops whatever an interim head left behind. bytes_ is deliberately not reset, because its
  // limit spans the whole exchange.
  r = Response{};
  done_ = false;
  storedBytes_ = 0;
  line = support::trimHeaderLine(line);
  const std::size_t space = line.find(' ');
  // "HTTP/" takes five characters: in "HTTP/1.1 200 OK" the space is at 8, so three characters
  // give "1.1". "HTTP/2 200" gives "2", and the minor version falls back to 0.
  const std::string_view version =
      line.substr(5, space == std::string_view::npos ? line.npos : space - 5);
  r.versionMajor = version.empty() ? 1 : version[0] - '0';
  r.versionMinor = version.size() >= 3 && version[1] == '.' ? version[2] - '0' : 0;
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  const std::size_t reasonAt = rest.find(' ');
  // The digits the code starts with; curl has checked that there are three.
  std::string_view code = rest.substr(0, reasonAt);
  code = code.substr(0, code.find_first_not_of("0123456789"));
  r.status = static_cast<int>(support::parseDigits(code, INT_MAX).value_or(0));
  // HTTP/2 and later send no reason phrase, so it is filled in from the status code.
  if (r.versionMajor >= 2) {
    r.reason = support::reasonPhrase(r.status);
  } else if (reasonAt != std::string_view::npos) {
    r.reason = rest.substr(reasonAt + 1);
  }
}

}  // namespace morvane::client
