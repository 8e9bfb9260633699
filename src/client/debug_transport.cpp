// The exchange log.
#include "client/debug_transport.hpp"

#include <algorithm>

#include "support/form.hpp"
#include "support/percent.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::Result;

// Header values go out on one line.
void appendFieldValue(std::string& out, std::string_view value) {
  // CR and LF become spaces, so a value cannot start a line of its own in the log: "a\r\nb" goes
  // out as "a  b". Spaces and tabs at the ends are trimmed first.
  for (char c : support::trimSpaceTab(value)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Sorted by name, one line per value, values of one name in their order.
void appendSortedFields(std::string& out, const support::NameValuePairs& headers,
                        std::initializer_list<std::string_view> skip) {
  // Pointers into the caller's list: sorting moves these and leaves the headers, which are const
  // here, in their own order.
  std::vector<const support::NameValuePairs::value_type*> fields;
  fields.reserve(headers.size());
  for (const auto& h : headers) {
    const bool skipped = std::any_of(skip.begin(), skip.end(), [&](std::string_view s) {
      return support::equalsIgnoreCase(h.first, s);
    });
    if (!skipped) fields.push_back(&h);
  }
  // Stability is what keeps two values of one name in their order. Names compare byte by byte, so
  // upper case sorts before lower case.
  std::stable_sort(fields.begin(), fields.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    out += f->first;
    out += ": ";
    // Matched in any case, so "authorization" is masked too. The whole value is replaced, its
    // scheme included.
    if (support::equalsIgnoreCase(f->first, "Authorization")) {
      out += kMask;
    } else {
      appendFieldValue(out, f->second);
    }
    out += "\r\n";
  }
}

// Whether a form parameter name, once decoded, is one that carries a secret:
// the client's (the secret, or the signed assertion that stands in for it),
// or the token an introspection or revocation request is about. A name with
// a bad escape keeps a "%", so it is never one.
bool isClientSecretName(std::string_view raw) {
  std::string scratch;
  std::string_view name;
  return support::queryUnescape(raw, scratch, name) &&
         (name == "client_secret" || name == "client_assertion" || name == "token");
}

// Copies the body pair by pair in its raw, still escaped form, so that everything but the masked
// values reads in the log as it was sent. "a=1&client_secret=xyz&b=2" becomes
// "a=1&client_secret=********&b=2"; empty pairs, as in "a=1&&b=2", keep their "&".
void appendMaskedForm(std::string& out, std::string_view body) {
  bool first = true;
  while (true) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    // Only the first "=" splits a pair, so a secret that holds "=" itself is masked to its end.
    // The name is decoded for the test alone: "client%5Fsecret" is masked as well, yet is written
    // as it came.
    if (eq != std::string_view::npos && isClientSecretName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out += kMask;
    } else {
      out.append(pair);
    }
    // The last pair has no "&" after it. The test comes before the cut because npos + 1 would wrap
    // to 0 and the loop would never end.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
}

}  // namespace

// Fails only when the URL does not parse; roundTrip then returns that error before anything is
// sent.
Result<std::string> dumpRequest(const Request& request) {
  auto url = support::parseURL(request.url);
  if (!url) return std::unexpected(url.error());
  std::string out;
  out.reserve(256 + (request.body ? request.body->size() : 0));
  out += request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  out += ' ';
  out += support::requestTarget(*url);
  out += " HTTP/1.1\r\nHost: ";
  out += url->host;
  out += "\r\n";
  // Host is already written from the URL, so a Host field among the headers is left out here.
  appendSortedFields(out, request.headers, {"Host", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  if (request.body) {
    if (support::parseMediaType(support::fieldValue(request.headers, "Content-Type")).type ==
        "application/x-www-form-urlencoded") {
      appendMaskedForm(out, *request.body);
    } else {
      out += *request.body;
    }
  }
  return out;
}

std::string dumpResponse(const Response& response) {
  std::string out;
  out.reserve(256 + response.body.size());
  out += concat("HTTP/", std::to_string(response.versionMajor), ".",
                std::to_string(response.versionMinor), " ");
  // Always three digits, each taken by division: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0
  // and 404 % 10 = 4, while a status of 0 gives "000".
  char code[4] = {char('0' + response.status / 100 % 10), char('0' + response.status / 10 % 10),
                  char('0' + response.status % 10), '\0'};
  out += code;
  out += ' ';
  out += response.reason;
  out += "\r\n";
  // The framing fields are rebuilt from the parsed members, and chunked wins over a length if both
  // are set.
  if (response.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (response.contentLength) {
    out += concat("Content-Length: ", std::to_string(*response.contentLength), "\r\n");
  }
  if (response.close && response.header("Connection").empty()) out += "Connection: close\r\n";
  appendSortedFields(out, response.headers, {"Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";
  if (response.chunked) {
    // The whole body goes out as one chunk, whatever chunks it arrived in, its size in hex: 26
    // bytes are headed "1a". An empty body must skip this, since a chunk of size 0 is the end
    // marker written below.
    if (!response.body.empty()) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx", response.body.size());
      out.append(size, static_cast<std::size_t>(n))
          .append("\r\n")
          .append(response.body)
          .append("\r\n");
    }
    out += "0\r\n\r\n";
  } else {
    out += response.body;
  }
  return out;
}

// The dump is a separate string, so masking never touches the request handed on to the wrapped
// transport. When that transport fails, the log holds the request entry alone. A response with
// bodyError set becomes a plain error here, and the part of the body that did arrive is dropped.
support::Task<Result<Response>> debugTransport::roundTrip(const Request& request) {
  auto requestDump = dumpRequest(request);
  if (!requestDump) co_return std::unexpected(std::move(requestDump.error()));
  logger_.print(*requestDump);

  auto response = co_await t->roundTrip(request);
  if (!response) co_return response;
  // The response is logged only once its body has been read to its end.
  if (response->bodyError) co_return support::fail(std::move(*response->bodyError));
  logger_.print(dumpResponse(*response));
  co_return response;
}

}  // namespace morvane::client
