#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace morvane::support {

struct UserInfo {
  std::string username;
  std::string password;
  bool hasPassword = false;
};

// A parsed URL reference. Decoded parts have their percent escapes resolved;
// the raw parts are the text exactly as written.
struct Url {
  std::string scheme;  // in lower case; empty for a relative reference
  std::string opaque;  // what follows "scheme:" when it does not begin with "/"
  std::optional<UserInfo> user;
  std::string host;  // host and optional port; IPv6 literals keep their brackets
  std::string path;  // decoded
  std::string rawPath;
  std::string rawQuery;     // without the "?"
  bool forceQuery = false;  // the text ended in a lone "?"
  std::string fragment;     // decoded, without the "#"
  std::string rawFragment;
};

// Parses an absolute URL or a relative reference, leniently: almost any text is
// accepted, the empty one included. Refused, with a message that quotes the
// whole input as `parse "<input>": <reason>`:
//   - a control character (below 0x20, or 0x7f) anywhere;
//   - a text beginning with ":" (missing protocol scheme);
//   - a relative reference whose first path segment holds a colon;
//   - a bad percent escape, or one that names an ASCII byte in the host;
//   - a character that a host cannot hold, or invalid user information;
//   - a port that is not a number; an IPv6 literal without its "]".
Result<Url> parseUrl(std::string_view text);

// Escapes a text for use as a query component: ASCII letters, digits and
// "-", ".", "_", "~" stay, a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);
void appendQueryEscaped(std::string& out, std::string_view text);

}  // namespace morvane::support
