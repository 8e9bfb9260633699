// The claims reader, through TokenVerifier::verify: the input is the payload
// of an ID token whose header names RS256 while the verifier allows ES256
// alone, so every claim check runs and no signature check (and so no key
// fetch) ever does. The clock is fixed.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/issuer_client.hpp"
#include "fuzz.hpp"
#include "jose/base64url.hpp"
#include "oidc/key_set.hpp"
#include "oidc/verifier.hpp"

namespace {

constexpr std::string_view kIssuer = "https://issuer.example/dex";
constexpr std::string_view kClientID = "morvane";

// The key set must never be asked: a fetch here is a broken harness.
class NoFetch final : public morvane::client::Transport {
 public:
  morvane::support::Task<morvane::support::Result<morvane::client::Response>> roundTrip(
      const morvane::client::Request&) override {
    morvane::fuzz::check(false, "the verifier fetches no keys");
    co_return morvane::support::fail("unreachable");
  }
};

const morvane::oidc::TokenVerifier& verifier() {
  using namespace morvane;
  static const oidc::TokenVerifier instance(
      std::string(kClientID), std::string(kIssuer),
      std::make_shared<oidc::ProviderKeySet>(
          "https://issuer.example/dex/keys",
          std::make_shared<client::IssuerClient>(std::make_shared<NoFetch>())),
      {"ES256"},
      // 2026-03-01T00:00:00.5Z: half a second past, so expiry to the second is checked too.
      [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1772323200) +
                                                     std::chrono::milliseconds(500));
      });
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 256 << 10) return 0;
  const std::string_view payload = fuzz::text(data, size);
  // {"alg":"RS256","kid":"k1"}
  const std::string token = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0." +
                            jose::encodeBase64URL(payload) + ".c2lnbmF0dXJl";
  static boost::asio::io_context loop;
  auto verified = support::runToEnd(loop, verifier().verify(std::stop_token(), token));
  fuzz::check(!verified.has_value(), "no token verifies without a signature check");
  fuzz::check(verified.error().message().starts_with("oidc: "), "errors come from the verifier");
  return 0;
}
