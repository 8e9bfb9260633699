#include "client/proxy.hpp"

#include <gtest/gtest.h>

namespace morvane::client {
namespace {

struct ProxyCase {
  std::string noProxy;
  std::string scheme, host, port;
  std::string proxy;  // expected choice
};

TEST(ProxyConfigTest, ChoosesByNoProxyAndScheme) {
  const std::string kHttp = "http://proxy.test:3128";
  const std::string kHttps = "http://secure-proxy.test:3129";
  const ProxyCase cases[] = {
      {"", "http", "issuer.test", "", kHttp},
      {"", "https", "issuer.test", "", kHttps},
      {"", "ftp", "issuer.test", "", ""},
      // Loopback and localhost never go through a proxy.
      {"", "http", "127.0.0.1", "5556", ""},
      {"", "http", "127.9.9.9", "", ""},
      {"", "https", "::1", "", ""},
      {"", "http", "LOCALHOST", "", ""},
      {"", "http", "localhost.test", "", kHttp},
      // Domains: a bare name matches itself and below, a leading dot only below.
      {"issuer.test", "http", "issuer.test", "", ""},
      {"issuer.test", "http", "a.issuer.test", "", ""},
      {"issuer.test", "http", "xissuer.test", "", kHttp},
      {".issuer.test", "http", "issuer.test", "", kHttp},
      {".issuer.test", "http", "a.issuer.test", "", ""},
      {"*.issuer.test", "http", "a.issuer.test", "", ""},
      {" other.test , ISSUER.test ", "https", "Issuer.Test", "", ""},
      // Ports: an entry with a port matches only that port, default ports count.
      {"issuer.test:8443", "https", "issuer.test", "8443", ""},
      {"issuer.test:8443", "https", "issuer.test", "", kHttps},
      {"issuer.test:443", "https", "issuer.test", "", ""},
      {"issuer.test:80", "https", "issuer.test", "", kHttps},
      // Addresses and ranges.
      {"10.1.2.3", "http", "10.1.2.3", "", ""},
      {"10.1.2.3", "http", "10.1.2.4", "", kHttp},
      {"10.0.0.0/8", "http", "10.200.0.1", "", ""},
      {"10.0.0.0/8", "http", "11.0.0.1", "", kHttp},
      {"192.168.1.0/24", "http", "192.168.2.1", "", kHttp},
      {"2001:db8::/32", "https", "2001:db8::5", "", ""},
      {"[2001:db8::1]:443", "https", "2001:db8::1", "", ""},
      {"10.1.2.3:8080", "http", "10.1.2.3", "80", kHttp},
      {"*", "https", "anything.test", "", ""},
      {"a.test,*", "http", "b.test", "", ""},
  };
  for (const ProxyCase& c : cases) {
    ProxyConfig config("proxy.test:3128", kHttps, c.noProxy);
    EXPECT_EQ(config.proxyFor(c.scheme, c.host, c.port), c.proxy)
        << "NO_PROXY=" << c.noProxy << " " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxyConfigTest, UnsetVariablesMeanDirect) {
  ProxyConfig config("", "", "");
  EXPECT_EQ(config.proxyFor("http", "issuer.test", ""), "");
  EXPECT_EQ(config.proxyFor("https", "issuer.test", ""), "");
}

}  // namespace
}  // namespace morvane::client
