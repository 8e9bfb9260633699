#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "checks/checks.hpp"
#include "client/issuer_client.hpp"
#include "jose/jws.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace morvane::oidc {

// A key set document is refused past this size: real ones hold a few keys in
// a few KiB, and the reading of one costs a multiple of its size.
inline constexpr std::size_t kMaxKeySetDocument = 1 << 20;

// How long one fetch of the key set may take.
inline constexpr std::chrono::milliseconds kKeyFetchBound = std::chrono::seconds(30);

// What the checks make of a key set as fetched: their report made ready for
// pages, the number of keys, and the TLS version the set came over (empty
// over plain HTTP).
struct KeySetFacts {
  checks::Prepared ready;
  std::size_t keys = 0;
  std::string_view tlsVersion;
};

// The issuer's signing keys: fetched from "jwks_uri" through the issuer's
// client when no cached key verifies a signature, cached for the life of the
// process. Concurrent misses share one fetch, which runs as a coroutine of its
// own on the caller's event loop under its own bound, never under a browser's
// request: a waiter that leaves stops waiting, the fetch goes on for the
// others. Create with make_shared.
class ProviderKeySet : public std::enable_shared_from_this<ProviderKeySet> {
 public:
  using KeyList = std::vector<jose::JWK>;

  ProviderKeySet(std::string jwksURL, std::shared_ptr<const client::IssuerClient> client,
                 std::chrono::milliseconds fetchBound = kKeyFetchBound)
      : jwksURL_(std::move(jwksURL)), client_(std::move(client)), fetchBound_(fetchBound) {}

  const std::string& jwksURL() const noexcept { return jwksURL_; }
  const std::shared_ptr<const client::IssuerClient>& client() const noexcept { return client_; }

  // The payload that a key verified. Cached keys are tried first, in order, then
  // the keys of a fetch; a key is tried when the signature names no key ID or
  // the key's. Errors: "fetching keys <fetch error>", "failed to verify <what>
  // signature". `what` must outlive the task.
  support::Task<support::Result<std::string>> checkSignature(std::stop_token stop,
                                                             const jose::JWS& jws,
                                                             std::string_view what = "id token");

  // Starts the fetch or joins the one under way; its keys or its error, or
  // "context canceled" when `stop` fires first. A body past
  // kMaxKeySetDocument fails the fetch with "unable to read response body:
  // response body larger than <n> bytes"; an error quotes at most
  // support::bodyExcerpt of the body.
  support::Task<support::Result<std::shared_ptr<const KeyList>>> fetchKeys(std::stop_token stop);

  // Whether a fetch holds the slot: under way, or complete but not yet
  // folded into the cache (a miss then still joins it).
  bool fetching();

  // What the checks made of the latest key set fetched; null before the first.
  std::shared_ptr<const KeySetFacts> facts();

 private:
  using Wake = support::Signal;
  struct Fetch {
    std::mutex mutex;
    bool complete = false;
    std::shared_ptr<const KeyList> keys;
    std::optional<support::Error> error;
    std::vector<std::shared_ptr<Wake>> waiters;  // until complete
  };

  support::Task<void> run(std::shared_ptr<Fetch> fetch);
  support::Task<support::Result<std::shared_ptr<const KeyList>>> download(
      std::shared_ptr<const KeySetFacts>& facts) const;

  const std::string jwksURL_;
  const std::shared_ptr<const client::IssuerClient> client_;
  const std::chrono::milliseconds fetchBound_;

  // Held only to read or swap these two pointers.
  std::shared_mutex mutex_;
  std::shared_ptr<const KeyList> cache_;
  std::shared_ptr<const KeySetFacts> facts_;
  std::shared_ptr<Fetch> inFlight_;
};

}  // namespace morvane::oidc
