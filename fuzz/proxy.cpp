// The proxy settings: the input holds HTTP_PROXY, HTTPS_PROXY, NO_PROXY and
// a destination host and port, one per line.

#include <string>
#include <string_view>

#include "client/proxy.hpp"
#include "fuzz.hpp"

// Builds a proxy configuration from three arbitrary settings and asks it for the proxy of one
// arbitrary destination, once as http and once as https. Whatever the settings say, the answer for
// a loopback host must be empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 64 << 10) return 0;
  std::string_view input = fuzz::text(data, size);
  // Each takeLine call shortens `input`, so the order of these five calls decides which line
  // becomes which setting.
  const std::string_view httpProxy = fuzz::takeLine(input);
  const std::string_view httpsProxy = fuzz::takeLine(input);
  const std::string_view noProxy = fuzz::takeLine(input);
  const std::string_view host = fuzz::takeLine(input);
  const std::string_view port = fuzz::takeLine(input);

  const client::ProxyConfig config(httpProxy, httpsProxy, noProxy);
  for (std::string_view scheme : {"http", "https"}) {
    const std::string proxy = config.proxyFor(scheme, host, port);
    fuzz::check(proxy.empty() || (host != "localhost" && host != "127.0.0.1" && host != "::1"),
                "loopback destinations never use a proxy");
  }
  return 0;
}
