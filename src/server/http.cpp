#include "server/http.hpp"

#include <algorithm>

#include "server/routes.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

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
    if (support::equalsIgnoreCase(key, name)) return value;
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
    if (support::equalsIgnoreCase(key, name)) {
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
    reply.body.append("\">").append(support::statusText(status)).append("</a>.\n\n");
  }
}

}  // namespace morvane::server
