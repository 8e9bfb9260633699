// What the issuer checks add to a login's page: judging one login's facts,
// then writing the block and the JSON link beside discovery's and the key
// set's checks, which are judged once per issuer.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "checks/checks.hpp"
#include "support/base64.hpp"

namespace {

using namespace morvane::checks;

// Setup judges the discovery document and an empty key set once, and BM_LoginChecks then times
// only the per-login part: judging the facts, sizing the page and appending both forms of the
// result. The facts hold a pointer into Setup, so Setup has to outlive them. BM_Base64 times the
// encoder alone on a fixed input. Both benchmarks clear and refill one output string, so its
// storage can be reused between iterations.
constexpr std::string_view kDiscovery = R"({
  "issuer": "http://127.0.0.1:9000",
  "authorization_endpoint": "http://127.0.0.1:9000/auth",
  "token_endpoint": "http://127.0.0.1:9000/token",
  "jwks_uri": "http://127.0.0.1:9000/keys",
  "response_types_supported": ["code"],
  "subject_types_supported": ["public"],
  "id_token_signing_alg_values_supported": ["RS256"]
})";

// Members initialise in declaration order, and later ones read earlier ones: keys is prepared from
// keyReport, and shared takes the addresses of profile.ready and keys. Keep that order when adding
// or moving fields.
struct Setup {
  IssuerProfile profile = judgeDiscovery("application/json", kDiscovery);
  Report keyReport = judgeKeySet({});
  Prepared keys = prepare(keyReport, false);
  std::vector<std::string> audience{"morvane"};
  std::vector<std::string> algs{"RS256"};
  std::array<std::pair<std::string_view, std::string_view>, 4> tls{
      {{"discovery", ""}, {"key set", ""}, {"token endpoint", ""}, {"UserInfo", ""}}};
  // These point into this same object, so a copied Setup would still refer to the original's
  // reports.
  std::array<const Prepared*, 2> shared{&profile.ready, &keys};

  LoginFacts facts() const {
    // The clock is a constant, so the verdicts do not drift with the day of the run: the token is
    // issued exactly at now and expires 604,800 seconds, or seven days, later.
    return LoginFacts{.clientID = "morvane",
                      .now = 1'800'000'000,
                      .authMethod = "client_secret_basic",
                      .authMethodsListed = &profile.authMethods,
                      .cacheControl = "no-store",
                      .tokenType = "Bearer",
                      .expiresIn = 3600,
                      .accessToken = "an-access-token",
                      .idToken = LoginFacts::IDToken{.algorithm = "RS256",
                                                     .keyID = "bench-key",
                                                     .claims = {.issuer = "http://127.0.0.1:9000",
                                                                .subject = "a-subject-12345",
                                                                .audience = audience,
                                                                .issuedAt = 1'800'000'000,
                                                                .expiry = 1'800'604'800}},
                      .listedAlgs = algs,
                      .keysInSet = 1,
                      .tls = tls};
  }
};

void BM_LoginChecks(benchmark::State& state) {
  const Setup setup;
  const LoginFacts facts = setup.facts();
  std::string page;
  for (auto _ : state) {
    const Report login = judgeLogin(facts);
    page.clear();
    // The size is worked out from the same shared reports and login that the two appends below
    // write.
    page.reserve(pageBytes(setup.shared, login));
    appendBlock(page, setup.shared, login);
    appendDataURL(page, setup.shared, login);
    benchmark::DoNotOptimize(page.data());
  }
  // The page is cleared in each iteration, so this is the size of the last page, not a running
  // total.
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_LoginChecks);

void BM_Base64(benchmark::State& state) {
  // 1536 divides by three, so the encoding is 512 groups of four characters, 2048 in all, with no
  // padding.
  const std::string in(1536, 'x');
  std::string out;
  for (auto _ : state) {
    out.clear();
    morvane::support::appendBase64(out, in, morvane::support::kBase64Std);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Base64);

}  // namespace

BENCHMARK_MAIN();
