// Private root certificates for the issuer.
#include "client/root_cas.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/curl_transport.hpp"
#include "support/base64.hpp"
#include "support/file.hpp"
#include "support/openssl.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

constexpr std::string_view kBegin = "-----BEGIN ";
// The leading newline makes END count only at the start of a line. nextBlock drops it where the
// END line directly follows the BEGIN line.
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// A line without its newline and trailing spaces, tabs and CR; and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  const std::size_t nl = data.find('\n');
  const std::string_view rest =
      nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  return {support::trimEndOf(data.substr(0, nl), " \t\r"), rest};
}

// `type` is a view into the PEM text being searched, so that text must outlive the block; `bytes`
// owns the decoded content.
struct Block {
  std::string_view type;
  bool hasHeaders = false;
  std::string bytes;
};

// Finds the next well-formed PEM block; a malformed one is skipped and the
// search goes on after its BEGIN line.
std::optional<Block> nextBlock(std::string_view& rest) {
  // Every round either moves `rest` past a BEGIN marker or returns, so the loop ends and no marker
  // is tried twice.
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (const std::size_t at = rest.find(concat("\n", kBegin));
               at != std::string_view::npos) {
      // The extra 1 steps over the newline that the search put in front of the marker.
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    Block block;
    block.type = typeLine.substr(0, typeLine.size() - kDashes.size());

    std::string_view body = rest;
    bool truncated = false;
    for (;;) {
      if (body.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(body);
      // Header lines are told apart by their colon, which base64 never contains; the first line
      // without one starts the body.
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      body = next;
    }
    // The text ran out while header lines were still being read, so nothing is left to search.
    if (truncated) return std::nullopt;

    std::size_t endIndex;
    std::size_t endTrailer;
    // With an empty body, getLine has already consumed the newline that kEnd starts with, so the
    // marker is compared without it and is one character shorter.
    if (!block.hasHeaders && body.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      endTrailer = kEnd.size() - 1;
    } else {
      endIndex = body.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailer = endIndex + kEnd.size();
    }
    // The END line must repeat the BEGIN line's type, followed by five dashes and then nothing but
    // blanks. Otherwise the block is skipped.
    const std::string_view trailer = body.substr(endTrailer);
    const std::size_t trailerLen = block.type.size() + kDashes.size();
    if (trailer.size() < trailerLen || !trailer.starts_with(block.type) ||
        trailer.substr(block.type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    if (!getLine(trailer.substr(trailerLen)).first.empty()) continue;

    // Line breaks and blanks may stand anywhere in the body.
    std::string base64;
    for (char c : body.substr(0, endIndex)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.push_back(c);
    }
    auto bytes = support::decodeBase64(base64, support::kBase64Std);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // The offset lands inside the END line in both cases: on the space after "END" when kEnd was
    // found with its newline, just past that space when the body was empty. getLine then discards
    // the remainder of that line, and the next search starts after it.
    rest = getLine(body.substr(endIndex + kEnd.size() - 1)).second;
    return block;
  }
}

// d2i_X509 advances `p` past what it read, so comparing it with the end of the data refuses a
// certificate followed by extra bytes. The parsed object serves only this check and is released on
// return.
bool parsesAsCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const support::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

std::string toPEM(const std::string& der) {
  const std::string b64 = support::encodeBase64(der, support::kBase64Std);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // Writes lines of 64 characters; append stops at the end of the text, so 100 characters become
  // lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem.append(b64, i, 64).push_back('\n');
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace

std::vector<std::string> certificatesFromPEM(std::string_view pem) {
  std::vector<std::string> certs;
  while (auto block = nextBlock(pem)) {
    if (block->type != "CERTIFICATE" || block->hasHeaders || !parsesAsCertificate(block->bytes))
      continue;
    // Duplicates are compared as decoded bytes, so the same certificate counts once even if its
    // two PEM copies are wrapped differently.
    if (std::find(certs.begin(), certs.end(), block->bytes) == certs.end())
      certs.push_back(std::move(block->bytes));
  }
  return certs;
}

Result<std::shared_ptr<CurlTransport>> rootedTransport(const std::string& path) {
  auto contents = support::readFile(path);
  if (!contents) return std::unexpected(support::wrap("failed to read root-ca", contents.error()));
  const std::vector<std::string> certs = certificatesFromPEM(*contents);
  if (certs.empty()) return fail(concat("no certs found in root CA file ", support::quote(path)));

  std::string roots;
  // The roots are written anew from the accepted certificates instead of passing the file's text
  // on, so private keys, comments or blocks that failed to parse do not reach the transport.
  for (const std::string& der : certs) roots += toPEM(der);
  // The default transport's idle limits: a burst of callbacks may not leave
  // a connection (and its descriptor) behind for each.
  return std::make_shared<CurlTransport>(
      CurlSettings{.http2 = false, .trustedRootsPEM = std::move(roots)});
}

// Wraps the rooted transport in a client that shares its ownership; an error from loading the file
// is passed on unchanged.
Result<std::shared_ptr<IssuerClient>> httpClientForRootCAs(const std::string& path) {
  auto transport = rootedTransport(path);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return std::make_shared<IssuerClient>(std::move(*transport));
}

}  // namespace morvane::client
