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
struct URL {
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
Result<URL> parseURL(std::string_view text);

// The host name of a URL's host part: without the port and without the
// brackets of an IPv6 literal. hostPort is the port, or "".
std::string_view hostName(const URL& url) noexcept;
std::string_view hostPort(const URL& url) noexcept;

// The request target of a URL: its path as written ("/" when empty), with
// bytes that may not appear in a request line percent-encoded, then "?" and
// the query when there is one.
std::string requestTarget(const URL& url);

// Resolves a reference (such as a Location field) against an absolute URL, as
// a browser would; the result has no fragment.
Result<URL> resolveReference(const URL& base, std::string_view reference);

// The URL as text, without its fragment: scheme://userinfo@host/path?query,
// or scheme:opaque?query. The user information and the host are escaped where
// they must be (a space as "%20", an IPv6 zone's "%" as "%25", non-ASCII bytes
// as %XX), so the text parses back to the same user and host.
std::string urlString(const URL& url);

// Escapes a text for use as a query component: ASCII letters, digits and
// "-", ".", "_", "~" stay, a space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);
void appendQueryEscaped(std::string& out, std::string_view text);

// The canonical form of a request path: rooted, without "." and ".." segments
// or repeated slashes, with a final "/" kept.
std::string canonicalPath(std::string_view path);

// Whether `path` is its own canonical form (canonicalPath(path) == path),
// found without building that form.
bool isCanonicalPath(std::string_view path) noexcept;

}  // namespace morvane::support
