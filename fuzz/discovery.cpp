// The discovery document reader: the issuer answers 200 with the input as its
// body; a selector byte picks the Content-Type.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "client/issuer_client.hpp"
#include "fuzz.hpp"
#include "oidc/provider.hpp"

namespace {

// Each input becomes a selector byte and a body, which an in-memory transport returns to
// oidc::discover through a real IssuerClient, so no network is used. A refusal must carry the
// reader's error prefix; an accepted document must name the expected issuer and list only known
// signing algorithms.
constexpr std::string_view kIssuer = "https://issuer.example/dex";

class DocumentTransport final : public morvane::client::Transport {
 public:
  DocumentTransport(std::string contentType, std::string body)
      : contentType_(std::move(contentType)), body_(std::move(body)) {}

  // The request is ignored, so every URL gets the same reply, and the members are copied, not
  // moved, so a repeated call would too.
  morvane::support::Task<morvane::support::Result<morvane::client::Response>> roundTrip(
      const morvane::client::Request&) override {
    morvane::client::Response response;
    response.status = 200;
    response.reason = "OK";
    response.headers.emplace_back("Content-Type", contentType_);
    response.body = body_;
    co_return response;
  }

 private:
  std::string contentType_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 1 << 20) return 0;
  std::string_view input = fuzz::text(data, size);
  static constexpr std::array<std::string_view, 4> kTypes = {
      "application/json", "application/json; charset=utf-8", "text/html", ""};
  // The mask keeps the index within the four types: byte 6 gives 2, "text/html". The byte must be
  // taken before input is copied as the body below. Empty input selects type 0 with an empty body.
  const std::string_view contentType = kTypes[fuzz::takeByte(input) & 3];

  auto client = std::make_shared<client::IssuerClient>(
      std::make_shared<DocumentTransport>(std::string(contentType), std::string(input)));
  static boost::asio::io_context loop;
  auto provider = support::runToEnd(loop, oidc::discover(std::string(kIssuer), client));
  if (!provider) {
    fuzz::check(provider.error().message().starts_with("oidc: "), "errors name the reader");
    return 0;
  }
  fuzz::check(provider->issuer == kIssuer, "the document names the issuer");
  for (const std::string& alg : provider->signingAlgs) {
    static constexpr std::array<std::string_view, 9> kSupported = {
        "RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "PS256", "PS384", "PS512"};
    fuzz::check(std::find(kSupported.begin(), kSupported.end(), alg) != kSupported.end(),
                "only supported algorithms are kept");
  }
  // No property is checked here; the scope helpers run only to expose crashes.
  if (auto scopes = oidc::scopesSupported(*provider)) (void)oidc::offlineAsScope(*scopes);
  return 0;
}
