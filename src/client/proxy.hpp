#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::client {

// The proxy choice of the environment: HTTPS_PROXY for https URLs, HTTP_PROXY
// for http URLs (upper case first, then lower case), NO_PROXY for destinations
// reached directly. "localhost" and loopback addresses never use a proxy.
class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy);

  // Read from the process environment.
  static ProxyConfig fromEnvironment();

  // The proxy URL for a request, or "" to connect directly. `host` is the URL's
  // host name without brackets or port; `port` may be empty (the scheme's own).
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv4 in its IPv4-mapped form
  struct IPMatch {
    Address address;
    int prefixBits;  // 128 for a single address
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // with its leading "."
    bool matchHost;      // the bare domain matches too
    std::string port;
  };

  bool direct(std::string_view host, std::string_view port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool all_ = false;
  std::vector<IPMatch> ipMatches_;
  std::vector<DomainMatch> domainMatches_;
};

// The process's proxy choice, read from the environment at the first call.
const ProxyConfig& environmentProxy();

}  // namespace morvane::client
