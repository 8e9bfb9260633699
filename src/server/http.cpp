/*
 * Holds the request and reply helpers around a handler: request state reused between requests,
 * form and cookie lookup, the building of error and redirect replies, and the refusal of
 * cross-site requests. A finished reply goes through replyFault first and then appendReplyHead,
 * which writes the fields without checking them again. Several lookups return views into the
 * request, so these last only as long as the text they point to.
 */
#include "server/http.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "support/error.hpp"
#include "support/html.hpp"
#include "support/percent.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

// "host:port" without the port when it is the scheme's own, in lower case.
std::string normalHost(std::string_view host, std::string_view scheme) {
  const std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  // Under https, "Example.com:443" becomes "example.com", while "example.com:80" keeps its port
  // because that is not the scheme's default.
  if (host.ends_with(defaultPort)) host.remove_suffix(defaultPort.size());
  return support::asciiLowered(host);
}

}  // namespace

void Request::reset() {
  // A request's texts may reach the header and form limits; a connection
  // that goes idle after one must not hold that much for the next.
  std::size_t held = method.capacity() + target.capacity() + path.capacity() + rawQuery.capacity() +
                     body.capacity() +
                     headers.capacity() * sizeof(support::NameValuePairs::value_type);
  for (const auto& [name, value] : headers) held += name.capacity() + value.capacity();
  // Capacities are summed rather than sizes, because a string that is short now may still hold a
  // large buffer from an earlier request.
  if (held > kKeptRequestBytes) {
    // Moved out, its buffers go with `released`; assigning an empty request
    // would copy into them and keep them.
    Request released = std::move(*this);
    *this = Request{};
    return;
  }
  // clear() leaves the capacity in place, which is what lets the next request reuse the buffers.
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  body.clear();
  bodyTooLarge = false;
  tls = false;
  stop = {};
  formDone_ = nullptr;
  // Views handed out by formValue end here, as they point into these strings.
  values_.clear();
}

std::string_view Request::formValue(std::string_view name) {
  for (const auto& [known, value] : values_) {
    if (known == name) return value;
  }
  support::FormReader reader(form());
  // A name the form lacks is stored with an empty value, so asking again does not scan the form a
  // second time. Appending to a deque leaves earlier elements in place, which keeps the views
  // already returned valid.
  return values_.emplace_back(name, reader.find(name).value_or(std::string_view())).second;
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  for (auto& [key, v] : headers) {
    if (support::equalsIgnoreCase(key, name)) {
      // The field keeps the spelling of its name and its position; only the value changes.
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(name, value);
}

void errorReply(Reply& reply, int status, std::string_view message) {
  reply.status = status;
  // bodyView() prefers the shared page, so one left set would be sent in place of the message.
  reply.sharedBody.reset();
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.body.assign(message);
  reply.body.push_back('\n');
}

std::string_view cookieValue(const Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (!support::equalsIgnoreCase(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = support::trimSpaceTab(rest.substr(0, semi));
      // Advanced before the pair is examined, so that the continue below moves on to the next
      // pair. A last pair without ";" leaves the rest empty and ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      // Unlike the field name, the cookie name is compared with its case.
      if (eq == std::string_view::npos || support::trimSpaceTab(pair.substr(0, eq)) != name)
        continue;
      std::string_view v = support::trimSpaceTab(pair.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

std::string cookieAttributes(std::string_view address, std::string_view maxAge) {
  auto url = support::parseURL(address);
  std::string path;
  // An address that does not parse yields an empty Path and no Secure attribute.
  if (url) {
    for (char c : url->path) {
      // A path attribute ends at ";" and holds no control characters.
      if (c != ';' && !support::isControl(c)) path.push_back(c);
    }
  }
  std::string attributes =
      support::concat("; Path=", path, "; Max-Age=", maxAge, "; HttpOnly; SameSite=Lax");
  if (url && url->scheme == "https") attributes += "; Secure";
  return attributes;
}

void redirectReply(Reply& reply, const Request& request, std::string_view url, int status) {
  std::string location(url);
  auto parsed = support::parseURL(url);
  // A URL like "//host/x" has a host but no scheme, and is left as given.
  if (parsed && parsed->scheme.empty() && parsed->host.empty()) {
    // Relative: make it absolute against the request path, keeping a final slash.
    std::string path;
    std::string query;
    std::string_view rest = url;
    if (rest.empty() || rest[0] != '/') {
      const std::string_view oldPath =
          request.path.empty() ? std::string_view("/") : std::string_view(request.path);
      // With the request path "/auth/login" and the URL "done?x=1", this keeps "/auth/", and the
      // path becomes "/auth/done" with the query "?x=1". A request path without a slash gives an
      // empty prefix, since npos + 1 wraps to 0.
      path.assign(oldPath.substr(0, oldPath.rfind('/') + 1));
    }
    path.append(rest);
    // The query is set aside so that only the path is canonicalised; slashes and dots in a query
    // are data.
    if (const std::size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q);
      path.resize(q);
    }
    location = support::canonicalPath(path) + query;
  }

  // Non-ASCII bytes go out as %xx.
  static constexpr support::PercentEscaping kLocationEscaping{.keep = support::ByteSet::ascii(),
                                                              .hexCase = support::HexCase::lower};
  std::string escaped;
  escaped.reserve(location.size());
  support::appendPercentEscaped(escaped, location, kLocationEscaping);

  reply.status = status;
  reply.sharedBody.reset();
  reply.body.clear();
  reply.setHeader("Location", escaped);
  if (request.method == "GET" || request.method == "HEAD")
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
  if (request.method == "GET") {
    reply.body = "<a href=\"";
    // The link carries the location before percent-escaping, but escaped for markup, as it stands
    // inside a quoted attribute.
    support::appendMarkupEscaped(reply.body, location);
    reply.body.append("\">").append(support::reasonPhrase(status)).append("</a>.\n\n");
  }
}

std::string replyFault(const Reply& reply) {
  // appendReplyHead writes exactly three status digits, so a number outside this range would come
  // out garbled.
  if (reply.status < 100 || reply.status > 999) {
    return support::concat("reply status ", std::to_string(reply.status),
                           " is not a three-digit number from 100 to 999");
  }
  for (const auto& [name, value] : reply.headers) {
    if (!support::isToken(name)) {
      return support::concat("reply header field name ", support::quote(name), " is not a token");
    }
    // The writer adds these itself, so a handler's own would appear twice or contradict it.
    if (support::equalsIgnoreCase(name, "Date") ||
        support::equalsIgnoreCase(name, "Content-Length") ||
        support::equalsIgnoreCase(name, "Connection")) {
      return support::concat("reply header field ", name, " is the server's to write");
    }
    // Three scans of memchr's speed; find_first_of looks up the set per byte.
    if (value.find('\r') != std::string::npos || value.find('\n') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return support::concat("reply header field ", name, " holds CR, LF or NUL");
    }
    if (name.size() > kMaxReplyFieldBytes) {
      return support::concat("reply header field name is ", std::to_string(name.size()),
                             " bytes long, more than ", std::to_string(kMaxReplyFieldBytes));
    }
    if (value.size() > kMaxReplyFieldBytes) {
      return support::concat("reply header field ", name, " is ", std::to_string(value.size()),
                             " bytes long, more than ", std::to_string(kMaxReplyFieldBytes));
    }
  }
  return {};
}

void appendReplyHead(std::string& out, const Reply& reply, unsigned version, bool keepAlive,
                     std::string_view date, std::size_t bodySize) {
  // Four bytes per field cover the ": " and the CR LF. The sum only sizes the reservation; the
  // string still grows if more is needed.
  std::size_t size = 64 + date.size();
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size() + 4;
  const auto status = static_cast<unsigned>(reply.status);
  const std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.reserve(out.size() + size + reason.size());
  char start[] = "HTTP/1.1 200 ";
  // The digits of the template are overwritten in place: version 10 gives "1.0", and status 404
  // gives 4, 0 and 4. The append leaves out the array's closing NUL.
  start[5] = static_cast<char>('0' + version / 10);
  start[7] = static_cast<char>('0' + version % 10);
  start[9] = static_cast<char>('0' + status / 100);
  start[10] = static_cast<char>('0' + status / 10 % 10);
  start[11] = static_cast<char>('0' + status % 10);
  out.append(start, sizeof start - 1);
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += support::trimSpaceTab(value);
    out += "\r\n";
  }
  out += "Date: ";
  out += date;
  // A 64-bit size has at most 20 decimal digits, so the conversion cannot run out of room and its
  // error code can be ignored.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bodySize);
  (void)ec;
  out += "\r\nContent-Length: ";
  out.append(digits, end);
  out += "\r\n";
  // What Beast's keep_alive() leaves when the reply has no Connection field.
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  // HTTP/1.1 connections persist by default and older ones close, so the field is written only
  // where the choice departs from that default.
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
}

std::string crossSiteRefusal(const Request& request, bool everyMethod) {
  if (request.method != "POST" && !everyMethod) return {};
  // What the refusal echoes of the request's fields (a field may be 1 MiB long).
  auto shown = [](std::string_view text) { return support::quote(text.substr(0, 256)); };
  const std::string_view method = std::string_view(request.method).substr(0, 32);
  // Browsers since 2023 say where a request comes from; older ones send
  // Origin with every POST.
  if (const std::string_view site = request.header("Sec-Fetch-Site"); !site.empty()) {
    // "none" marks a request the user started, such as from a typed address or a bookmark.
    // "same-site" is refused too, since a sibling subdomain is another origin. When this field is
    // present it decides alone, and Origin is not consulted.
    if (site == "same-origin" || site == "none") return {};
    return support::concat("403 Forbidden: cross-site ", method, " refused: Sec-Fetch-Site is ",
                           shown(site));
  }
  const std::string_view origin = request.header("Origin");
  if (origin.empty()) return {};
  const std::string_view scheme = request.tls ? "https" : "http";
  const std::string expected = support::concat(scheme, "://", request.header("Host"));
  // The 3 counts "://", so for https the host starts at 8.
  const std::size_t hostAt = scheme.size() + 3;
  if (origin.size() > hostAt && expected.size() > hostAt &&
      origin.substr(0, hostAt) == std::string_view(expected).substr(0, hostAt) &&
      normalHost(origin.substr(hostAt), scheme) ==
          normalHost(std::string_view(expected).substr(hostAt), scheme)) {
    return {};
  }
  return support::concat("403 Forbidden: cross-origin ", method, " refused: Origin ", shown(origin),
                         " is not ", shown(expected));
}

}  // namespace morvane::server
