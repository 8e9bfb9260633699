#include "server/http.hpp"

#include <algorithm>

#include "server/routes.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void appendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string_view fieldValue(const Fields& fields, std::string_view name) noexcept {
  for (const auto& [key, value] : fields) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

void Request::reset() {
  method.clear();
  target.clear();
  path.clear();
  rawQuery.clear();
  body.clear();
  bodyTooLarge = false;
  tls = false;
  stop = {};
  form_.reset();
}

const FormValues& Request::form() {
  if (!form_)
    form_ = support::parseForm(method, header("Content-Type"), body, bodyTooLarge, rawQuery);
  return *form_;
}

std::string_view Request::formValue(std::string_view name) {
  return support::firstValue(form(), name);
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  for (auto& [key, v] : headers) {
    if (equalsIgnoreCase(key, name)) {
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(name, value);
}

void errorReply(Reply& reply, int status, std::string_view message) {
  reply.status = status;
  reply.sharedBody.reset();
  reply.setHeader("Content-Type", "text/plain; charset=utf-8");
  reply.setHeader("X-Content-Type-Options", "nosniff");
  reply.body.assign(message);
  reply.body.push_back('\n');
}

void redirectReply(Reply& reply, const Request& request, std::string_view url, int status) {
  std::string location(url);
  auto parsed = support::parseUrl(url);
  if (parsed && parsed->scheme.empty() && parsed->host.empty()) {
    // Relative: make it absolute against the request path, keeping a final slash.
    std::string path;
    std::string query;
    std::string_view rest = url;
    if (rest.empty() || rest[0] != '/') {
      const std::string_view oldPath =
          request.path.empty() ? std::string_view("/") : std::string_view(request.path);
      path.assign(oldPath.substr(0, oldPath.rfind('/') + 1));
    }
    path.append(rest);
    if (const std::size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q);
      path.resize(q);
    }
    location = canonicalPath(path) + query;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(location.size());
  for (const char ch : location) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0xF]);
    } else {
      escaped.push_back(ch);
    }
  }

  reply.status = status;
  reply.sharedBody.reset();
  reply.body.clear();
  reply.setHeader("Location", escaped);
  if (request.method == "GET" || request.method == "HEAD")
    reply.setHeader("Content-Type", "text/html; charset=utf-8");
  if (request.method == "GET") {
    reply.body = "<a href=\"";
    appendHTMLEscaped(reply.body, location);
    reply.body.append("\">").append(statusText(status)).append("</a>.\n\n");
  }
}

std::string_view statusText(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace morvane::server
