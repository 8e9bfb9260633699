// A whole ID-token verification with a cached key against a bare OpenSSL
// verification of the same signature, and the claims indentation against a
// plain copy of the same text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "client/curl_transport.hpp"
#include "jose/base64url.hpp"
#include "jose/jwk.hpp"
#include "oidc/verifier.hpp"
#include "support/indent.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"

namespace {

using morvane::testing_support::FakeIssuer;
using morvane::testing_support::RecordedRequest;
using morvane::testing_support::Reply;
using morvane::testing_support::TestSigner;

// Setup signs one token, serves its public key from a fake issuer and verifies the token once, so
// the timed loops start with the key already fetched. bareVerify takes the token apart before its
// loop and times the signature check alone, while wholeVerify times the full TokenVerifier path on
// an equally built token; the gap between them is the cost of everything around the signature. The
// issuer's handler captures this, so a Setup must stay where it was built. plainCopy and indent
// form a second pair over one generated claims text.
struct Setup {
  boost::asio::io_context loop;
  TestSigner signer;
  FakeIssuer issuer;
  std::shared_ptr<morvane::oidc::ProviderKeySet> keys;
  std::unique_ptr<morvane::oidc::TokenVerifier> verifier;
  std::string token;

  explicit Setup(const char* alg) : signer(alg, "k1") {
    issuer.on("/keys", [this](const RecordedRequest&) {
      return Reply{.body = nlohmann::json{{"keys", {signer.publicJWK()}}}.dump()};
    });
    auto client = std::make_shared<morvane::client::IssuerClient>(
        std::make_shared<morvane::client::CurlTransport>(morvane::client::CurlSettings{}));
    keys = std::make_shared<morvane::oidc::ProviderKeySet>(issuer.url() + "/keys", client);
    verifier = std::make_unique<morvane::oidc::TokenVerifier>("morvane", "https://issuer.test",
                                                              keys, std::vector<std::string>{alg});
    // The expiry comes from the real clock, since the verifier is given no other here; an hour
    // leaves room for the benchmark to finish before the token expires.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
    token = signer.sign(
        R"({"iss":"https://issuer.test","aud":"morvane","sub":"demo","iat":1700000000,"exp":)" +
        std::to_string(exp) + R"(,"email":"demo@example.test","name":"Demo User"})");
    // Stopping here keeps a broken setup from being timed as if it were a verification.
    if (!morvane::support::runToEnd(loop, verifier->verify({}, token)))
      throw std::runtime_error("setup verification failed");  // fills the cache
  }
};

void bareVerify(benchmark::State& state, const char* alg) {
  Setup setup(alg);
  const auto jwk = morvane::jose::parseJWK(setup.signer.publicJWK().dump());
  const std::string_view token = setup.token;
  // The last dot separates the signature from what was signed. For "aaa.bbb.ccc" the input is
  // "aaa.bbb", left in its encoded form because the signature covers those exact characters, and
  // only "ccc" is decoded.
  const std::size_t dot = token.rfind('.');
  const std::string input(token.substr(0, dot));
  const std::string signature = *morvane::jose::decodeBase64URL(token.substr(dot + 1));
  const auto algorithm = *morvane::jose::algorithmFromName(alg);
  for (auto _ : state) {
    if (!morvane::jose::verifySignature(algorithm, jwk->key.get(), input, signature))
      state.SkipWithError("bad");
  }
}

void wholeVerify(benchmark::State& state, const char* alg) {
  Setup setup(alg);
  // One coroutine runs every iteration, as a handler would: the loop's own
  // start and stop stay out of the figure.
  morvane::support::runToEnd(setup.loop, [&]() -> morvane::support::Task<void> {
    for (auto _ : state) {
      auto verified = co_await setup.verifier->verify({}, setup.token);
      if (!verified) state.SkipWithError(verified.error().message().c_str());
      benchmark::DoNotOptimize(verified);
    }
  }());
}

BENCHMARK_CAPTURE(bareVerify, RS256, "RS256");
BENCHMARK_CAPTURE(wholeVerify, RS256, "RS256");
BENCHMARK_CAPTURE(bareVerify, ES256, "ES256");
BENCHMARK_CAPTURE(wholeVerify, ES256, "ES256");

std::string claims4KiB() {
  std::string text = R"({"iss":"https://issuer.test","aud":["morvane","other"],"groups":[)";
  // The size is tested before each whole entry is added, so the text ends a little past 4000 bytes
  // and never in the middle of an object. Entry 0 gets no comma, which keeps the array valid JSON.
  for (int i = 0; text.size() < 4000; ++i)
    text += (i ? "," : "") + std::string(R"({"name":"group-)") + std::to_string(i) +
            R"(","admin":false})";
  return text + "]}";
}

void plainCopy(benchmark::State& state) {
  const std::string text = claims4KiB();
  for (auto _ : state) {
    // A new string each time, so the baseline includes an allocation as well as the copy.
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
}

void indent(benchmark::State& state) {
  const std::string text = claims4KiB();
  for (auto _ : state) {
    auto out = morvane::support::indentJSON(text);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(plainCopy);
BENCHMARK(indent);

}  // namespace

BENCHMARK_MAIN();
