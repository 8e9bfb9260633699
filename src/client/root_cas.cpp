// Private root certificates for the issuer.
#include "client/root_cas.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/curl_transport.hpp"
#include "support/file.hpp"
#include "support/quote.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// A line without its newline and trailing spaces, tabs and CR; and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  const std::size_t nl = data.find('\n');
  std::string_view line = data.substr(0, nl);
  const std::string_view rest =
      nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return {line, rest};
}

// Standard base64 with padding; line breaks are skipped, anything else fails.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int quantum = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      if (quantum < 2) return std::nullopt;
      ++padding;
      if (++quantum == 4) quantum = 0;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
    quantum = (quantum + 1) % 4;
  }
  if (quantum != 0) return std::nullopt;
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits
  return out;
}

struct Block {
  std::string_view type;
  bool hasHeaders = false;
  std::string bytes;
};

// Finds the next well-formed PEM block; a malformed one is skipped and the
// search goes on after its BEGIN line.
std::optional<Block> nextBlock(std::string_view& rest) {
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (const std::size_t at = rest.find(concat("\n", kBegin));
               at != std::string_view::npos) {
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
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      body = next;
    }
    if (truncated) return std::nullopt;

    std::size_t endIndex;
    std::size_t endTrailer;
    if (!block.hasHeaders && body.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      endTrailer = kEnd.size() - 1;
    } else {
      endIndex = body.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailer = endIndex + kEnd.size();
    }
    const std::string_view trailer = body.substr(endTrailer);
    const std::size_t trailerLen = block.type.size() + kDashes.size();
    if (trailer.size() < trailerLen || !trailer.starts_with(block.type) ||
        trailer.substr(block.type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    if (!getLine(trailer.substr(trailerLen)).first.empty()) continue;

    std::string base64;
    for (char c : body.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') base64.push_back(c);
    }
    auto bytes = decodeBase64(base64);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    rest = getLine(body.substr(endIndex + kEnd.size() - 1)).second;
    return block;
  }
}

bool parsesAsCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_free(cert);
  return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

std::string toPEM(const std::string& der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, der.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j)
      v = (v << 8) | (j < n ? static_cast<unsigned char>(der[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j)
      b64.push_back(j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=');
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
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
    if (std::find(certs.begin(), certs.end(), block->bytes) == certs.end())
      certs.push_back(std::move(block->bytes));
  }
  return certs;
}

Result<std::shared_ptr<IssuerClient>> httpClientForRootCAs(const std::string& path) {
  auto contents = support::readFile(path);
  if (!contents) return std::unexpected(support::wrap("failed to read root-ca", contents.error()));
  const std::vector<std::string> certs = certificatesFromPEM(*contents);
  if (certs.empty()) return fail(concat("no certs found in root CA file ", support::quote(path)));

  std::string roots;
  for (const std::string& der : certs) roots += toPEM(der);
  return std::make_shared<IssuerClient>(
      std::make_shared<CurlTransport>(CurlSettings{.http2 = false,
                                                   .trustedRootsPEM = std::move(roots),
                                                   .maxIdleConnections = 0,
                                                   .maxIdleSeconds = 0}));
}

}  // namespace morvane::client
