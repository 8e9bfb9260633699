#include "support/form.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::support {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c == '+' ? ' ' : c);
    }
  }
  return out;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The value of a parameter in a header value such as
// `form-data; name="field"; filename="x"`; nullopt when absent.
std::optional<std::string> headerParam(std::string_view value, std::string_view param) {
  std::size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimSpaceTab(value.substr(0, eq));
    std::string_view rest = trimSpaceTab(value.substr(eq + 1));
    std::string v;
    if (rest.starts_with('"')) {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        v.push_back(rest[i]);
      }
      value = rest.substr(std::min(i + 1, rest.size()));
    } else {
      const std::size_t end = rest.find(';');
      v = trimSpaceTab(rest.substr(0, end));
      value = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (equalsIgnoreCase(key, param)) return v;
    semi = value.find(';');
  }
  return std::nullopt;
}

}  // namespace

void parseQuery(std::string_view query, FormValues& out) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
}

void parseMultipart(std::string_view body, std::string_view boundary, FormValues& out) {
  if (boundary.empty()) return;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next = "\r\n" + delimiter;
  std::size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return;
  body.remove_prefix(at + delimiter.size());
  for (;;) {
    if (body.starts_with("--")) return;  // the closing delimiter
    const std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) return;
    body.remove_prefix(lineEnd + 2);
    const std::size_t headersEnd = body.find("\r\n\r\n");
    const bool noHeaders = body.starts_with("\r\n");
    if (headersEnd == std::string_view::npos && !noHeaders) return;
    const std::string_view headers =
        noHeaders ? std::string_view() : body.substr(0, headersEnd + 2);
    body.remove_prefix(noHeaders ? 2 : headersEnd + 4);
    const std::size_t end = body.find(next);
    if (end == std::string_view::npos) return;
    const std::string_view content = body.substr(0, end);
    body.remove_prefix(end + next.size());

    std::optional<std::string> name;
    bool isFile = false;
    for (std::string_view rest = headers; !rest.empty();) {
      const std::size_t eol = rest.find("\r\n");
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equalsIgnoreCase(trimSpaceTab(line.substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      const std::string_view value = trimSpaceTab(line.substr(colon + 1));
      if (!equalsIgnoreCase(trimSpaceTab(value.substr(0, value.find(';'))), "form-data")) break;
      name = headerParam(value, "name");
      isFile = headerParam(value, "filename").has_value();
    }
    if (name && !isFile) out.emplace_back(std::move(*name), std::string(content));
  }
}

MediaType parseMediaType(std::string_view contentType) {
  MediaType m;
  std::string_view type = trimSpaceTab(contentType.substr(0, contentType.find(';')));
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return m;
  m.type.reserve(type.size());
  for (char c : type) m.type.push_back(lower(c));
  if (auto boundary = headerParam(contentType, "boundary")) m.boundary = std::move(*boundary);
  return m;
}

FormValues parseForm(std::string_view method, std::string_view contentType, std::string_view body,
                     bool bodyTooLarge, std::string_view rawQuery) {
  FormValues form;
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  const MediaType media = bodyMethod ? parseMediaType(contentType) : MediaType{};
  if (media.type == "application/x-www-form-urlencoded" && !bodyTooLarge) parseQuery(body, form);
  parseQuery(rawQuery, form);
  if (media.type == "multipart/form-data" && !bodyTooLarge)
    parseMultipart(body, media.boundary, form);
  return form;
}

std::string_view firstValue(const FormValues& form, std::string_view name) noexcept {
  for (const auto& [key, value] : form) {
    if (key == name) return value;
  }
  return {};
}

std::string formatForm(const FormValues& form) {
  std::map<std::string_view, std::vector<std::string_view>> byName;
  for (const auto& [key, value] : form) byName[key].push_back(value);
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, values] : byName) {
    if (!first) out.push_back(' ');
    first = false;
    appendQuoted(out, key);
    out.append(":[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(' ');
      appendQuoted(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace morvane::support
