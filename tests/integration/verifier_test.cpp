// ID-token verification with keys fetched from a real key set endpoint.
#include "oidc/verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>

#include "client/curl_transport.hpp"
#include "jose/base64url.hpp"
#include "support/async.hpp"
#include "support/time_format.hpp"
#include "testing/fake_issuer.hpp"
#include "testing/jwt_signer.hpp"

namespace morvane::oidc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing_support::FakeIssuer;
using testing_support::RecordedRequest;
using testing_support::Reply;
using testing_support::TestSigner;

// Both the "iss" of the test tokens and the issuer the verifiers expect. Keys come from
// issuer.url() instead, because the key set is handed to the verifier with its own address.
const std::string kIssuer = "https://issuer.test";
// Claims and the verifier's clock are both set from this one value, so no expiry result depends on
// when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

struct VerifierFixture {
  TestSigner rsa{"RS256", "rsa-1"};
  TestSigner ec{"ES256", "ec-1"};
  FakeIssuer issuer;
  // Guards keys, which the /keys handler reads and setKeys replaces, so that a reply is built from
  // one whole list.
  std::mutex keysMutex;
  json keys = json::array();
  std::shared_ptr<client::IssuerClient> client = std::make_shared<client::IssuerClient>(
      std::make_shared<client::CurlTransport>(client::CurlSettings{}));
  // Shared by the verifiers that verifier() makes, so keys cached through one of them serve the
  // next. A test that wants another key set has to replace this before it calls verifier().
  std::shared_ptr<ProviderKeySet> keySet =
      std::make_shared<ProviderKeySet>(issuer.url() + "/keys", client);
  // The verifiers read this through a callback when they ask for the time, so changing it also
  // moves the clock of verifiers made earlier.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  // The loop the verifications run on. Last, so gone first: a key fetch still
  // on it ends with it, before the key set and the issuer go.
  asio::io_context loop;

  // The handler reads keys when a request arrives, so a later setKeys changes the next reply
  // without registering the handler again. It captures this, which ties it to the fixture's
  // address.
  VerifierFixture() {
    setKeys({rsa.publicJWK(), ec.publicJWK()});
    issuer.on("/keys", [this](const RecordedRequest&) {
      std::lock_guard lock(keysMutex);
      return Reply{.headers = {{"Content-Type", "application/json"}},
                   .body = json{{"keys", keys}}.dump()};
    });
  }
  void setKeys(json list) {
    std::lock_guard lock(keysMutex);
    keys = std::move(list);
  }
  // Runs a verification on the fixture's loop to its end.
  template <class T>
  T run(support::Task<T> task) {
    return support::runToEnd(loop, std::move(task));
  }
  // With algs left empty only RS256 is accepted, as the refusal of an ES256 token below shows. The
  // clock callback captures this, so the verifier must not be used after the fixture is gone.
  TokenVerifier verifier(std::vector<std::string> algs = {}, std::string clientID = "morvane") {
    return TokenVerifier(std::move(clientID), kIssuer, keySet, std::move(algs),
                         [this] { return now; });
  }
  // A fetch wakes its waiters before it fills the cache and frees its slot, and
  // a miss in between joins it: tests that count fetches wait for the slot.
  std::size_t fetches() {
    // The wait is bounded at 500 rounds of 2 ms, about a second. After that the count is returned
    // as it stands, so a stuck fetch can't hang the test here.
    for (int i = 0; i < 500 && keySet->fetching(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return issuer.requests().size();
  }
};

// A set of claims that passes as it is, with an hour left before expiry. Tests change one claim at
// a time, so a refusal can be put down to that change.
json claims() {
  return {{"iss", kIssuer}, {"aud", "morvane"}, {"sub", "u1"}, {"exp", kNow + 3600}, {"iat", kNow}};
}

// Takes the payload as raw text, so it can be broken JSON. The signature part is a fixed string
// that no key made, so such a token only suits checks that come before the signature.
std::string withPayload(const std::string& payload) {
  return jose::encodeBase64URL(R"({"alg":"RS256"})") + "." + jose::encodeBase64URL(payload) +
         ".c2ln";
}

TEST(VerifierTest, ClaimChecksComeFirstAndFetchNothing) {
  VerifierFixture f;
  // Applies the patch to the accepted claims and signs the result with a published key, which
  // leaves the claims as the only ground for refusal. The marker "<erase>" removes a claim; null
  // can't stand for that, since a claim that is present but null is a case of its own.
  auto patched = [&](json patch) {
    json c = claims();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.value().is_string() && it.value() == "<erase>") {
        c.erase(it.key());
      } else {
        c[it.key()] = it.value();
      }
    }
    return f.rsa.sign(c.dump());
  };
  // error is only the start of the expected message, because some messages go on with text that
  // isn't pinned here, such as the parser's details or what follows "m=+".
  struct Case {
    std::string name, token, error;
  };
  // Near neighbours are kept apart: an empty audience list is reported as [], a null audience as
  // [""]. A missing "exp" counts as expired in year 1 and isn't reported as an absent claim. In "b
  // c" the space is byte 1, counted from 0. The long "iat" is 100000 nines and an "x", so 100001
  // bytes, of which 256 are quoted. An "nbf" 360 seconds ahead is refused, while the next test has
  // 240 accepted.
  const Case cases[] = {
      {"Empty", "", "oidc: malformed jwt: oidc: malformed jwt, expected 3 parts got 1"},
      {"SpaceInPayload", "a.b c.d",
       "oidc: malformed jwt: oidc: malformed jwt payload: illegal base64 data at input byte 1"},
      {"NotJson", withPayload("{"), "oidc: failed to unmarshal claims: parse error"},
      {"IssNumber", withPayload(R"({"iss":5})"),
       R"(oidc: failed to unmarshal claims: cannot unmarshal number into "iss" of type string)"},
      {"ExpNull", patched({{"exp", nullptr}}),
       R"(oidc: failed to unmarshal claims: cannot unmarshal null into "exp" of type number)"},
      {"ExpText", patched({{"exp", "soon"}}),
       R"(oidc: failed to unmarshal claims: cannot unmarshal string "soon" into "exp" of type number)"},
      // "sub" and "iat" are required, however well the token is signed.
      {"NoSub", patched({{"sub", "<erase>"}}), R"(oidc: id token carries no "sub" claim)"},
      {"EmptySub", patched({{"sub", ""}}),
       R"(oidc: id token's "sub" claim must be a non-empty string, got "")"},
      {"NullSub", patched({{"sub", nullptr}}),
       R"(oidc: id token's "sub" claim must be a non-empty string, got null)"},
      {"SubNumber", patched({{"sub", 5}}),
       R"(oidc: failed to unmarshal claims: cannot unmarshal number into "sub" of type string)"},
      {"NoIat", patched({{"iat", "<erase>"}}), R"(oidc: id token carries no "iat" claim)"},
      {"IatNull", patched({{"iat", nullptr}}),
       R"(oidc: failed to unmarshal claims: cannot unmarshal null into "iat" of type number)"},
      {"IatText", patched({{"iat", "yesterday"}}),
       "oidc: failed to unmarshal claims: cannot unmarshal string \"yesterday\" into \"iat\" of "
       "type number"},
      {"IatLongText", patched({{"iat", std::string(100000, '9') + "x"}}),
       "oidc: failed to unmarshal claims: cannot unmarshal string \"" + std::string(256, '9') +
           "\"... (100001 bytes) into \"iat\" of type number"},
      {"MissingSource",
       patched({{"_claim_names", {{"groups", "src1"}}}, {"_claim_sources", json::object()}}),
       "oidc: source does not exist"},
      {"EmptySource", patched({{"_claim_names", {{"groups", ""}}}}),
       "oidc: failed to obtain source from claim name"},
      {"IssuerSlash", patched({{"iss", kIssuer + "/"}}),
       R"(oidc: id token issued by a different provider, expected "https://issuer.test" got "https://issuer.test/")"},
      {"OtherAudience", patched({{"aud", {"a", "b"}}}),
       R"(oidc: expected audience "morvane" got ["a" "b"])"},
      {"EmptyAudience", patched({{"aud", json::array()}}),
       R"(oidc: expected audience "morvane" got [])"},
      {"NullAudience", patched({{"aud", nullptr}}),
       R"(oidc: expected audience "morvane" got [""])"},
      {"NoExp", patched({{"exp", "<erase>"}}),
       "oidc: token is expired (Token Expiry: 0001-01-01 00:00:00 +0000 UTC)"},
      {"ExpOneSecondAgo", patched({{"exp", kNow - 1}}),
       "oidc: token is expired (Token Expiry: " + support::formatUnix(kNow - 1, 0) + ")"},
      {"NbfSixMinutes", patched({{"nbf", kNow + 360}}),
       "oidc: current time " + support::formatUnix(kNow, 0) + " m=+"},
  };
  for (const Case& c : cases) {
    auto verified = f.run(f.verifier().verify({}, c.token));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_TRUE(verified.error().message().starts_with(c.error))
        << c.name << ": " << verified.error().message();
  }
  // The patched tokens carry valid signatures, so a verifier that looked for keys before checking
  // claims would show up here as a request.
  EXPECT_EQ(f.fetches(), 0u);
  // The token is one that a verifier with a client ID accepts, so the error comes from the empty
  // client ID alone.
  EXPECT_EQ(
      f.run(f.verifier({}, "").verify({}, f.rsa.sign(claims().dump()))).error().message(),
      "oidc: invalid configuration, clientID must be provided or SkipClientIDCheck must be set");
}

TEST(VerifierTest, AcceptedTokensAndTheirForms) {
  VerifierFixture f;
  TokenVerifier v = f.verifier({"RS256", "ES256"});
  json c = claims();
  // It is enough that the client ID is one of several audiences, and it needn't be the first.
  c["aud"] = {"other", "morvane"};
  // The claim becomes "1800000010.9"; the fraction is dropped and expiry comes out as 1800000010.
  c["exp"] = std::to_string(kNow + 10) + ".9";  // a string holding a number with a fraction
  c["nbf"] = kNow + 240;                        // four minutes ahead is fine
  const std::string rsaToken = f.rsa.sign(c.dump());
  auto verified = f.run(v.verify({}, rsaToken));
  // Called for its wait only; the count is checked further down.
  f.fetches();
  ASSERT_TRUE(verified) << verified.error().message();
  // claims is the payload text as it was signed, so "exp" is still a string in it although expiry
  // is a number.
  EXPECT_EQ(verified->claims, c.dump());
  EXPECT_EQ(verified->expiry, kNow + 10);
  EXPECT_EQ(verified->algorithm, "RS256");
  EXPECT_EQ(f.fetches(), 1u);

  // Cached keys serve the next tokens; line breaks inside the token are fine.
  std::string ecToken = f.ec.sign(claims().dump());
  // The breaks go in after signing, so the signature was made over the token without them.
  ecToken.insert(ecToken.size() / 2, "\r\n");
  EXPECT_TRUE(f.run(v.verify({}, ecToken)));
  // Without a key ID the token can't say which of the two cached keys signed it, yet the right one
  // is found and no fetch follows.
  EXPECT_TRUE(f.run(v.verify({}, f.rsa.sign(claims().dump(), json::object(), /*withKid=*/false))));
  EXPECT_EQ(f.fetches(), 1u);
}

TEST(VerifierTest, AlgorithmsAndSignatures) {
  VerifierFixture f;
  const std::string good = f.rsa.sign(claims().dump());
  // The ES256 key is in the published set, so it is the verifier's algorithm list that refuses
  // this token, not a missing key.
  auto es = f.run(f.verifier().verify({}, f.ec.sign(claims().dump())));
  ASSERT_FALSE(es);
  EXPECT_EQ(es.error().message(),
            R"(oidc: id token signed with unsupported algorithm, expected ["RS256"] got "ES256")");
  // The trailing dot leaves an empty third part. The token still has three parts and so gets as
  // far as the algorithm check.
  const std::string none = jose::encodeBase64URL(R"({"alg":"none"})") + "." +
                           jose::encodeBase64URL(claims().dump()) + ".";
  EXPECT_EQ(
      f.run(f.verifier({"RS256", "ES256"}).verify({}, none)).error().message(),
      R"(oidc: id token signed with unsupported algorithm, expected ["RS256" "ES256"] got "none")");
  // The first three parts are a good token. The message differs from the one for the empty token
  // above, which is refused for having too few parts.
  const std::string four = good + ".x";
  EXPECT_TRUE(f.run(f.verifier().verify({}, four))
                  .error()
                  .message()
                  .starts_with("oidc: malformed jwt: compact JWS format must have three parts"));
  EXPECT_EQ(f.fetches(), 0u);

  // A bad signature fetches on every attempt.
  std::string bad = good;
  // The conditional makes sure the character really changes. The last character is avoided because
  // its low bits can be padding in base64url, so a change there might decode to the same
  // signature.
  bad[bad.size() - 5] = bad[bad.size() - 5] == 'A' ? 'B' : 'A';
  // The signing key is in the cache after the first attempt, yet the second attempt must fetch
  // again: one request after the first, two after the second.
  for (int i = 1; i <= 2; ++i) {
    f.fetches();
    auto refused = f.run(f.verifier().verify({}, bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "failed to verify signature: failed to verify id token signature");
    EXPECT_EQ(f.fetches(), static_cast<std::size_t>(i));
  }
}

TEST(VerifierTest, KeyRotationAndFetchFailures) {
  VerifierFixture f;
  ASSERT_TRUE(f.run(f.verifier().verify({}, f.rsa.sign(claims().dump()))));
  EXPECT_EQ(f.fetches(), 1u);
  // A new key at the issuer: one fetch, then cached.
  TestSigner rotated("RS256", "rsa-2");
  // The old keys are still cached at this point. The token signed with "rsa-2" matches none of
  // them, and that miss triggers the second fetch.
  f.setKeys({rotated.publicJWK()});
  ASSERT_TRUE(f.run(f.verifier().verify({}, rotated.sign(claims().dump()))));
  // Without this wait the next verification could join the fetch that is just finishing, and the
  // count of 2 would not show that the cache was used.
  f.fetches();
  ASSERT_TRUE(f.run(f.verifier().verify({}, rotated.sign(claims().dump()))));
  EXPECT_EQ(f.fetches(), 2u);

  // Failed fetches leave the cache as it was.
  TestSigner unknown("RS256", "rsa-3");
  struct Case {
    Reply reply;
    std::string error;
  };
  // Errors are again prefixes. Quoted bodies stop at 1024 bytes: "<" and 1023 of the "x" in the
  // long HTML reply. The last body is 1048577 bytes, one more than the bound.
  const Case cases[] = {
      {Reply{.status = 404, .body = "gone"},
       "failed to verify signature: fetching keys oidc: get keys failed: 404 Not Found gone"},
      {Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
       "failed to verify signature: fetching keys oidc: failed to decode keys: expected "
       "Content-Type = application/json, got "
       "\"text/html\": parse error"},
      {Reply{.headers = {{"Content-Type", "application/json"}},
             .body = R"({"keys":[{"kty":"XYZ"}]})"},
       "failed to verify signature: fetching keys oidc: failed to decode keys: got Content-Type = "
       "application/json, but "
       "could not unmarshal as JSON: unknown json web key type \"XYZ\" "
       "{\"keys\":[{\"kty\":\"XYZ\"}]}"},
      // A long body is quoted only in part.
      {Reply{.status = 404, .body = std::string(5000, 'x')},
       "failed to verify signature: fetching keys oidc: get keys failed: 404 Not Found " +
           std::string(1024, 'x') + "... (5000 bytes)"},
      {Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<" + std::string(4999, 'x')},
       "failed to verify signature: fetching keys oidc: failed to decode keys: expected "
       "Content-Type = application/json, got \"text/html\": parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<' <" +
           std::string(1023, 'x') + "... (5000 bytes)"},
      // A key set past its bound is not read to its end.
      {Reply{.body = std::string((1 << 20) + 1, ' ')},
       "failed to verify signature: fetching keys unable to read response body: response body "
       "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    // The reply is copied into the handler, which therefore doesn't depend on the loop variable.
    f.issuer.on("/keys", [reply = c.reply](const RecordedRequest&) { return reply; });
    // The failed fetch of the previous round must have freed its slot. Otherwise this miss could
    // join it and get the error of the previous reply.
    f.fetches();
    auto refused = f.run(f.verifier().verify({}, unknown.sign(claims().dump())));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(c.error)) << refused.error().message();
    // The issuer now serves only the failing reply, so this token can pass only with the key
    // cached before the loop.
    EXPECT_TRUE(f.run(f.verifier().verify({}, rotated.sign(claims().dump()))))
        << "the cache survives";
  }
}

// An event loop run by two threads, as the server's is, for browsers that
// verify side by side.
class ServingLoop {
 public:
  // The threads start in the body, when io_ and work_ are already built, so run() finds the guard
  // in place and doesn't return for lack of work.
  ServingLoop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even if verifications are still waiting. The threads are joined
  // before the members go, since they use io_ and a std::thread destroyed while joinable ends the
  // program.
  ~ServingLoop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // "verified", or the error of the verification.
  std::future<std::string> verify(const TokenVerifier& verifier, std::string token,
                                  std::stop_token stop) {
    // The future has to be taken before the promise is moved into the coroutine.
    std::promise<std::string> done;
    auto result = done.get_future();
    // With two threads on the loop, the strand keeps the steps of one verification from running at
    // the same time. Nobody awaits the detached coroutine, so its result travels through the
    // promise.
    asio::co_spawn(asio::make_strand(io_),
                   browse(verifier, std::move(token), stop, std::move(done)), asio::detached);
    return result;
  }

 private:
  // token and done are taken by value and live in the coroutine while it is suspended. verifier is
  // only a reference, so the caller must keep it alive until the coroutine has ended.
  static support::Task<void> browse(const TokenVerifier& verifier, std::string token,
                                    std::stop_token stop, std::promise<std::string> done) {
    auto verified = co_await verifier.verify(stop, token);
    done.set_value(verified ? "verified" : verified.error().message());
  }

  asio::io_context io_;
  // Keeps run() going while no verification is queued, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

TEST(VerifierTest, ConcurrentMissesShareOneFetchAndLeavingStopsTheWait) {
  VerifierFixture f;
  // Holds back the key reply so that the fetch stays open for as long as the test needs. It is
  // atomic because the handler polls it on another thread while the test sets it.
  std::atomic<bool> release{false};
  f.issuer.on("/keys", [&](const RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = json{{"keys", {f.rsa.publicJWK()}}}.dump()};
  });
  const std::string token = f.rsa.sign(claims().dump());
  // Declared before the loop and so destroyed after it, which keeps the reference held by the
  // coroutines valid.
  const TokenVerifier verifier = f.verifier();
  // As in the server: one loop, two threads running it, a strand per browser.
  ServingLoop loop;
  std::vector<std::future<std::string>> browsers;
  // The cache is still empty, so these eight verifications need the fetch that is being held.
  // Their empty stop tokens can't be triggered.
  for (int i = 0; i < 8; ++i) browsers.push_back(loop.verify(verifier, token, {}));
  // One browser leaves while it waits: its wait ends, the fetch goes on.
  std::stop_source leaving;
  auto leaver = loop.verify(verifier, token, leaving.get_token());
  // Gives the nine verifications time to reach their wait on the held fetch before one is told to
  // stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  leaving.request_stop();
  // release is still false, so the leaver can't have finished because keys arrived; only the stop
  // request can have ended its wait.
  ASSERT_EQ(leaver.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(leaver.get(), "failed to verify signature: fetching keys context canceled");
  release = true;
  for (auto& b : browsers) {
    // Waiting with a limit before get() turns a stuck verification into a failed test instead of a
    // hang.
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(b.get(), "verified");
  }
  // Nine verifications, one of them abandoned, led to a single request.
  EXPECT_EQ(f.fetches(), 1u);
}

}  // namespace
}  // namespace morvane::oidc

namespace morvane::oidc {
namespace {

// A key set endpoint that never answers holds the one fetch only until the
// bound; the failed fetch frees the slot for the next miss.
TEST(VerifierTest, AHungKeySetEndpointIsBounded) {
  VerifierFixture f;
  // Replaces the fixture's key set with one whose fetches are bounded at 500 ms. This comes before
  // verifier() is called, which passes on whatever keySet holds then.
  f.keySet = std::make_shared<ProviderKeySet>(f.issuer.url() + "/keys", f.client,
                                              std::chrono::milliseconds(500));
  f.issuer.on("/keys",
              [](const RecordedRequest&) { return Reply{.fault = Reply::Fault::neverAnswer}; });
  // Measures real time; the fixture's own clock stands still and would show no delay.
  const auto start = std::chrono::steady_clock::now();
  auto refused = f.run(f.verifier().verify({}, f.rsa.sign(claims().dump())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to verify signature: fetching keys oidc: get keys failed Get \"" +
                f.issuer.url() + "/keys\": fetch timed out after 500ms");
  // Ten times the bound, which leaves room for a slow machine and still catches a fetch that isn't
  // cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // This reply has no Content-Type header, and its keys are accepted all the same.
  f.issuer.on("/keys", [&](const RecordedRequest&) {
    return Reply{.body = json{{"keys", {f.rsa.publicJWK()}}}.dump()};
  });
  // Waits until the timed-out fetch has freed its slot. A verification started earlier could join
  // it and get the same timeout error.
  f.fetches();
  // The key set is the one that just failed, so success here means the failure was not kept and a
  // new fetch was made.
  EXPECT_TRUE(f.run(f.verifier().verify({}, f.rsa.sign(claims().dump()))));
}

}  // namespace
}  // namespace morvane::oidc
