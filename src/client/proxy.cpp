/*
 * Chooses the proxy URL for a destination, or none. Construction turns the three settings into two
 * normalized proxy URLs plus two exemption lists, one of address prefixes and one of domain
 * suffixes. proxyFor then picks a URL by scheme and asks direct whether an exemption covers the
 * host and port. Exemption entries and hosts are both lowercased first, so ASCII case plays no
 * part in the match. The lookups are const, and environmentProxy hands the whole process one
 * instance.
 */
#include "client/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::client {
namespace {

std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text) {
  const std::string s(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, out.begin() + 12);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, out.begin());
    return out;
  }
  return std::nullopt;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) && a[10] == 0xFF &&
         a[11] == 0xFF;
}

bool isLoopback(const std::array<std::uint8_t, 16>& a) {
  if (isIPv4Mapped(a)) return a[12] == 127;
  return std::all_of(a.begin(), a.begin() + 15, [](auto b) { return b == 0; }) && a[15] == 1;
}

bool prefixEquals(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                  int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Compares eight bits a round and masks the last partial byte: for 20 bits the third byte has
    // 4 left, and 0xFF << 4 cut to a byte is 0xF0. With 0 bits the loop does not run and every
    // address matches.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':')
      return false;
    host = entry.substr(1, close - 1);
    port = entry.substr(close + 2);
    return true;
  }
  // A second colon means a bare IPv6 address such as "::1", which has no port part; only the
  // bracketed form can carry one.
  const std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return false;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
  return true;
}

// A proxy named without a scheme ("proxy:3128") is an HTTP proxy.
std::string normalizeProxy(std::string_view value) {
  value = support::trimSpaceTab(value);
  if (value.empty()) return {};
  auto parsed = support::parseURL(value);
  if (parsed &&
      (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "socks5") &&
      !parsed->host.empty()) {
    return std::string(value);
  }
  return "http://" + std::string(value);
}

std::string firstSet(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

ProxyConfig::ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy,
                         std::string_view noProxy)
    : httpProxy_(normalizeProxy(httpProxy)), httpsProxy_(normalizeProxy(httpsProxy)) {
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string entry =
        support::asciiLowered(support::trimSpaceTab(noProxy.substr(0, comma)));
    // The remainder moves on before any continue below, or a skipped entry would be read again
    // forever. Without a comma the current entry is the last one.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    // Later entries are not read, since all_ makes direct return true before it looks at either
    // list.
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto address = parseIP(std::string_view(entry).substr(0, slash));
      const std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      // At most three characters are parsed, so the number fits an int; the check against 32 or
      // 128 follows below.
      const auto digits = bitsText.size() <= 3 ? support::parseDigits(bitsText) : std::nullopt;
      if (address && digits) {
        const int bits = static_cast<int>(*digits);
        const bool v4 = isIPv4Mapped(*address) && entry.find(':') == std::string::npos;
        if (bits <= (v4 ? 32 : 128)) {
          ipMatches_.push_back({*address, v4 ? bits + 96 : bits, ""});
          continue;
        }
      }
    }
    std::string_view host = entry;
    std::string_view port;
    if (std::string_view h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      host = h;
      port = p;
    }
    if (auto address = parseIP(host)) {
      ipMatches_.push_back({*address, 128, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" both become the suffix ".example.com" and cover
    // subdomains only. "example.com" gets the same suffix but sets matchHost, so the bare name is
    // covered too.
    if (host.starts_with("*.")) host.remove_prefix(1);
    const bool matchHost = host[0] != '.';
    domainMatches_.push_back(
        {matchHost ? "." + std::string(host) : std::string(host), matchHost, std::string(port)});
  }
}

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig(firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                     firstSet("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::direct(std::string_view hostIn, std::string_view port) const {
  const std::string host = support::asciiLowered(hostIn);
  if (host == "localhost") return true;
  const auto address = parseIP(host);
  if (address && isLoopback(*address)) return true;
  if (all_) return true;
  if (address) {
    for (const IPMatch& m : ipMatches_) {
      if (prefixEquals(*address, m.address, m.prefixBits) && (m.port.empty() || m.port == port))
        return true;
    }
  }
  for (const DomainMatch& m : domainMatches_) {
    // The suffix's leading dot keeps "notexample.com" from matching "example.com"; dropping it
    // gives the bare name for the matchHost comparison.
    const bool nameMatches =
        host.ends_with(m.suffix) || (m.matchHost && std::string_view(m.suffix).substr(1) == host);
    if (nameMatches && (m.port.empty() || m.port == port)) return true;
  }
  return false;
}

std::string ProxyConfig::proxyFor(std::string_view scheme, std::string_view host,
                                  std::string_view port) const {
  // The std::string() arm makes the whole expression a temporary, whose life the reference extends
  // to the end of the function. A scheme other than https and http yields an empty string and so a
  // direct connection.
  const std::string& proxy = scheme == "https"  ? httpsProxy_
                             : scheme == "http" ? httpProxy_
                                                : std::string();
  if (proxy.empty()) return {};
  // The default port is filled in so that an exemption such as "example.com:443" also matches an
  // https URL that names no port.
  const std::string_view effectivePort = !port.empty() ? port : scheme == "https" ? "443" : "80";
  return direct(host, effectivePort) ? std::string() : proxy;
}

const ProxyConfig& environmentProxy() {
  // Initialization of a local static is thread-safe and happens once, so later changes to the
  // environment have no effect here.
  static const ProxyConfig config = ProxyConfig::fromEnvironment();
  return config;
}

}  // namespace morvane::client
