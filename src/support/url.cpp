/*
 * Parses URLs, resolves references against a base and writes URLs back as text. parseReference
 * peels the fragment, scheme, query, authority and path off the text in that order, and parseURL
 * puts the quoted input in front of any error. The path is kept both raw and decoded, while the
 * host and user information are kept decoded only, so the writers escape those again.
 * resolveReference works on raw paths and derives the decoded path last. The remaining functions
 * escape query text and bring plain paths into canonical form.
 */
#include "support/url.hpp"

#include <algorithm>

#include "support/percent.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::support {
namespace {

enum class Mode { path, host, zone, userPassword, fragment };

// What a host (or an IPv6 zone) may hold as it is: sub-delims, ":", the
// brackets of a literal, and "<", ">" and '"', besides the unreserved bytes.
constexpr ByteSet kHostBytes = ByteSet::alnumAnd("-._~!$&'()*+,;=:[]<>\"");

// Whether a byte has to appear percent-encoded in the given part. Only the
// host and zone answers matter to the parser: there, an ASCII byte that would
// need escaping cannot appear at all.
bool shouldEscape(unsigned char c, Mode mode) {
  return !(mode == Mode::host || mode == Mode::zone ? kHostBytes : kUnreservedBytes).contains(c);
}

// The cause of a failure alone; parseURL and resolveReference add "parse" and the quoted text in
// front of it.
struct Reason {
  std::string text;
};

// Runs in two passes: the first checks the text and counts its escapes, the second decodes without
// checking again. Outside the host and zone modes any well-formed escape is accepted and other
// bytes pass as they are, so "+" stays "+" and does not become a space.
std::expected<std::string, Reason> unescape(std::string_view s, Mode mode) {
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++escapes;
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        // substr stops at the end of the text, so a truncated escape such as "%4" is quoted as far
        // as it goes.
        std::string_view bad = s.substr(i, 3);
        return std::unexpected(Reason{concat("invalid URL escape ", quote(bad))});
      }
      const std::string_view seq = s.substr(i, 3);
      const int value = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      // In a host only non-ASCII bytes may be escaped, and "%25" introduces an
      // IPv6 zone; in a zone, escapes may not smuggle in what a host forbids.
      if (mode == Mode::host && value < 0x80 && seq != "%25") {
        return std::unexpected(Reason{concat("invalid URL escape ", quote(seq))});
      }
      // In a zone "%20" passes through the exception for the space and "%3A" because a host may
      // hold ":", but "%2F" is refused.
      if (mode == Mode::zone && seq != "%25" && value != ' ' && value < 0x80 &&
          shouldEscape(static_cast<unsigned char>(value), Mode::host)) {
        return std::unexpected(Reason{concat("invalid URL escape ", quote(seq))});
      }
      i += 3;
      continue;
    }
    // Raw bytes of 0x80 and above pass, so a host written directly in UTF-8 is accepted.
    if ((mode == Mode::host || mode == Mode::zone) && static_cast<unsigned char>(c) < 0x80 &&
        shouldEscape(static_cast<unsigned char>(c), mode)) {
      return std::unexpected(
          Reason{concat("invalid character ", quote(s.substr(i, 1)), " in host name")});
    }
    ++i;
  }
  if (escapes == 0) return std::string(s);
  std::string out;
  // Each escape takes three bytes and yields one, so this is the exact size of the result.
  out.reserve(s.size() - 2 * escapes);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Accepts nothing at all, a lone ":" and ":" followed by digits. Only the form is checked, not the
// size of the number.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return port.size() == 1 || isDigits(port.substr(1));
}

std::expected<std::string, Reason> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" closes the literal, and whatever follows it has to be a port or nothing.
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Reason{"missing ']' in host"});
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(Reason{concat("invalid port ", quote(colonPort), " after host")});
    }
    // The zone has its own escape rules, so the host is decoded in three pieces.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and is joined again as
    // "[fe80::1%en0]:80". A literal without a zone goes on to the common decoding at the end.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(Reason{concat("invalid port ", quote(colonPort), " after host")});
    }
  }
  return unescape(host, Mode::host);
}

bool validUserInfo(std::string_view s) {
  static constexpr ByteSet kUserInfoBytes = ByteSet::alnumAnd("-._:~!$&'()*+,;=%@");
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kUserInfoBytes.contains(static_cast<unsigned char>(c)); });
}

std::expected<void, Reason> parseAuthority(std::string_view authority, URL& url) {
  // The last "@" ends the user information, which may itself hold an "@": "a@b@host" has the user
  // "a@b" and the host "host".
  const std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  // Checks which bytes occur, and "%" is among those allowed; whether each "%" begins a proper
  // escape is left to unescape below.
  if (!validUserInfo(userinfo)) return std::unexpected(Reason{"invalid userinfo"});
  UserInfo user;
  // The first colon divides name from password, so "u:a:b" gives the password "a:b". The split
  // comes before decoding, so an escaped colon (%3A) stays part of the name.
  const std::size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::userPassword);
  if (!name) return std::unexpected(std::move(name.error()));
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::userPassword);
    if (!password) return std::unexpected(std::move(password.error()));
    user.password = std::move(*password);
    // Tells "u:@host", with an empty password, from "u@host", with none, so that urlString can
    // write the colon back.
    user.hasPassword = true;
  }
  url.user = std::move(user);
  return {};
}

// Splits off "scheme:" when the text starts with one. A leading ":" is an error.
std::expected<std::string_view, Reason> splitScheme(std::string_view text, URL& url) {
  // Scans until a byte decides: a colon ends a scheme, and any byte that a scheme cannot hold
  // means there is none. "localhost:5555" therefore has the scheme "localhost", while "a/b:c" has
  // none because "/" comes first.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme has to begin with a letter, so a text that starts with a digit, "+", "-" or "."
      // is handed back whole.
      if (i == 0) return text;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Reason{"missing protocol scheme"});
      url.scheme.assign(text.substr(0, i));
      lowerASCII(url.scheme);
      return text.substr(i + 1);
    }
    return text;
  }
  return text;
}

std::expected<void, Reason> decodeFragment(URL& url) {
  if (url.rawFragment.empty()) return {};
  auto fragment = unescape(url.rawFragment, Mode::fragment);
  if (!fragment) return std::unexpected(std::move(fragment.error()));
  url.fragment = std::move(*fragment);
  return {};
}

std::expected<URL, Reason> parseReference(std::string_view text) {
  URL url;
  if (hasControl(text)) return std::unexpected(Reason{"invalid control character in URL"});

  std::string_view rest = text;
  // The fragment goes first, because a "?", ":" or "/" behind the "#" belongs to it and must not
  // be taken for a delimiter: "/a#b?c" has no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.rawFragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    // Both are empty yet: appending, not assigning a literal, keeps GCC 12 at
    // -O3 from a false overlap warning in the string's replace.
    url.path.push_back('*');
    url.rawPath.push_back('*');
    return url;
  }

  auto afterScheme = splitScheme(rest, url);
  if (!afterScheme) return std::unexpected(std::move(afterScheme.error()));
  rest = *afterScheme;

  // The query goes before the path and authority are looked at, so that a "/" or ":" inside it
  // plays no part there.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      // A lone "?" at the end leaves rawQuery empty; this flag is what keeps "/a?" distinct from
      // "/a".
      url.forceQuery = true;
    } else {
      url.rawQuery.assign(rest.substr(q + 1));
    }
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (localhost:5555, mailto:x).
      url.opaque.assign(rest);
      if (auto ok = decodeFragment(url); !ok) return std::unexpected(std::move(ok.error()));
      return url;
    }
    // A relative reference may not have a colon in its first segment, or it
    // would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Reason{"first path segment in URL cannot contain colon"});
    }
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok)
      return std::unexpected(std::move(ok.error()));
  }

  auto path = unescape(rest, Mode::path);
  if (!path) return std::unexpected(std::move(path.error()));
  url.path = std::move(*path);
  // The raw form is kept because decoding loses the difference between "%2F" and a real "/".
  url.rawPath.assign(rest);

  if (auto ok = decodeFragment(url); !ok) return std::unexpected(std::move(ok.error()));
  return url;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  auto url = parseReference(text);
  if (!url) return fail(concat("parse ", quote(text), ": ", url.error().text));
  return std::move(*url);
}

// Gives the host without port or brackets, as a view into url.host that is valid only while `url`
// stays unchanged: "[::1]:80" gives "::1" and "example.com:80" gives "example.com".
std::string_view hostName(const URL& url) noexcept {
  std::string_view host = url.host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

std::string_view hostPort(const URL& url) noexcept {
  std::string_view host = url.host;
  // The search for the port colon begins at the closing bracket, so the colons inside an IPv6
  // literal are passed over. Without brackets it begins at 0.
  const std::size_t close = host.starts_with('[') ? host.find(']') : 0;
  if (close == std::string_view::npos) return {};
  const std::size_t colon = host.find(':', close);
  // A missing port and an empty one ("host:") both give an empty view.
  return colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
}

namespace {

// Bytes that may stand in a request target as they are.
constexpr PercentEscaping kTargetEscaping{.keep = ByteSet::alnumAnd("-._~!$&'()*+,;=:@/%?")};

// The host is kept decoded; written back, its "%" (an IPv6 zone's "%25") and
// its non-ASCII bytes are escaped again, or the text would not parse.
constexpr PercentEscaping kHostEscaping{.keep = kHostBytes};

// User information is kept decoded; written back, every byte but the
// unreserved ones is %XX (a space too: "+" would read back as itself).
constexpr PercentEscaping kUserEscaping{.keep = kUnreservedBytes};

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // A final "/.." leaves "/" to be moved, so "/a/b/.." ends as "/a/".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t slash = out.rfind('/');
      // With nothing left to drop, `out` stays empty, so surplus ".." segments cannot climb above
      // the root.
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // Searching from 1 skips the slash that begins this segment.
      const std::size_t next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out;
}

}  // namespace

// Builds the path and query of an HTTP request line. The raw forms are used and "%" is kept, so
// existing escapes are not escaped twice, while a raw space becomes "%20". The fragment is left
// out.
std::string requestTarget(const URL& url) {
  std::string target;
  target.reserve(url.rawPath.size() + url.rawQuery.size() + 2);
  if (url.rawPath.empty()) {
    target.push_back('/');
  } else {
    appendPercentEscaped(target, url.rawPath, kTargetEscaping);
  }
  if (!url.rawQuery.empty() || url.forceQuery) {
    target.push_back('?');
    appendPercentEscaped(target, url.rawQuery, kTargetEscaping);
  }
  return target;
}

// Writes the URL back without its fragment. The raw path and query go out unchanged; only the
// decoded parts, user information and host, are escaped on the way.
std::string urlString(const URL& url) {
  std::string out = url.scheme;
  if (!url.scheme.empty()) out.push_back(':');
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    // http and https get their "//" even when the host is empty.
    if (!url.host.empty() || url.user || url.scheme == "http" || url.scheme == "https") {
      out += "//";
      if (url.user) {
        appendPercentEscaped(out, url.user->username, kUserEscaping);
        if (url.user->hasPassword) {
          out.push_back(':');
          appendPercentEscaped(out, url.user->password, kUserEscaping);
        }
        out.push_back('@');
      }
      appendPercentEscaped(out, url.host, kHostEscaping);
    }
    out += url.rawPath;
  }
  if (!url.rawQuery.empty() || url.forceQuery) {
    out.push_back('?');
    out += url.rawQuery;
  }
  return out;
}

// The reference is parsed alone first, then takes from `base` what it lacks: the scheme, then the
// authority, then the path, then the query. The result carries no fragment.
Result<URL> resolveReference(const URL& base, std::string_view reference) {
  auto ref = parseURL(reference);
  if (!ref) return ref;
  URL target = std::move(*ref);
  target.fragment.clear();
  target.rawFragment.clear();
  if (!target.scheme.empty()) {
    // An opaque URL has no path to tidy.
    if (target.opaque.empty()) target.rawPath = removeDotSegments(target.rawPath);
  } else if (reference.starts_with("//")) {
    target.scheme = base.scheme;
    target.rawPath = removeDotSegments(target.rawPath);
  } else {
    target.scheme = base.scheme;
    target.user = base.user;
    target.host = base.host;
    if (target.rawPath.empty()) {
      target.rawPath = base.rawPath;
      // The base's query is inherited only when the reference has neither path nor query; a bare
      // "?" counts as a query and drops the base's.
      if (target.rawQuery.empty() && !target.forceQuery) {
        target.rawQuery = base.rawQuery;
        target.forceQuery = base.forceQuery;
      }
    } else if (target.rawPath.starts_with('/')) {
      target.rawPath = removeDotSegments(target.rawPath);
    } else {
      // The reference replaces what follows the last slash of the base path: "/a/b" with "c" gives
      // "/a/c". A base with a host but an empty path needs the slash added, or host and path would
      // run together.
      const std::size_t slash = base.rawPath.rfind('/');
      const std::string merged =
          (base.host.empty() || !base.rawPath.empty())
              ? base.rawPath.substr(0, slash == std::string::npos ? 0 : slash + 1) + target.rawPath
              : "/" + target.rawPath;
      target.rawPath = removeDotSegments(merged);
    }
  }
  // The steps above change only rawPath, so the decoded path is derived again here to keep the two
  // in agreement.
  auto path = unescape(target.rawPath, Mode::path);
  if (!path) return fail(concat("parse ", quote(reference), ": ", path.error().text));
  target.path = std::move(*path);
  return target;
}

void appendQueryEscaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreservedBytes.contains(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A real "+" takes the branch below and becomes "%2B", so the two stay distinct for
      // queryUnescape: "a b+c" is written "a+b%2Bc".
      out.push_back('+');
    } else {
      appendPercentByte(out, c);
    }
  }
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendQueryEscaped(out, text);
  return out;
}

namespace {

// Calls visit(segment, last) for each "/"-separated segment of `path` ("a//b/"
// gives "a", "", "b" and a last ""), until visit returns false.
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const bool last = slash == std::string_view::npos;
    if (!visit(path.substr(0, slash), last) || last) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Rebuilds the path from its segments, without empty ones and ".", and with a slash in front:
// "a//b/./" gives "/a/b/". Unlike removeDotSegments, it turns "/a/b/.." into "/a", with no slash
// at the end.
std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  forEachSegment(path, [&](std::string_view segment, bool) {
    if (segment == "..") {
      // rfind gives npos, the largest value, when `out` is empty; min then keeps the size at 0, so
      // ".." at the root has no effect.
      out.resize(std::min(out.size(), out.rfind('/')));
    } else if (!segment.empty() && segment != ".") {
      out.push_back('/');
      out.append(segment);
    }
    return true;
  });
  // Comes before the trailing slash is added, or "/a/../" would pass through an empty `out`
  // without this early answer for the root.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

bool isCanonicalPath(std::string_view path) noexcept {
  if (!path.starts_with('/')) return false;
  bool canonical = true;
  forEachSegment(path.substr(1), [&](std::string_view segment, bool last) {
    // An empty segment is allowed only at the end, where it stands for a trailing slash; "/"
    // itself is one such segment. The visit stops at the first segment that fails, so `canonical`
    // keeps that answer.
    canonical = segment != "." && segment != ".." && (!segment.empty() || last);
    return canonical;
  });
  return canonical;
}

}  // namespace morvane::support
