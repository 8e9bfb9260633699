/*
 * Verifies token signatures against an issuer's published keys, trying the cached list first and
 * downloading a new one when no cached key fits. Concurrent callers share one download: the first
 * to find the slot empty spawns it, and the others wait on the same fetch record. The set's own
 * mutex guards the slot, the cache and the facts, while each fetch has a mutex for its result and
 * waiters. A finished download publishes its result and wakes the waiters before it updates the
 * cache and frees the slot.
 */
#include "oidc/key_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "oidc/json_reason.hpp"
#include "support/form.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane::oidc {
namespace {

using support::concat;
using support::fail;
using support::Result;
namespace asio = boost::asio;

// Needs at least one signature, and looks at the first only. With a kid of "a" and keys "a" and
// "b", just "a" is tried; with an empty kid both are, in list order.
std::optional<std::string> firstVerified(const ProviderKeySet::KeyList& keys,
                                         const jose::JWS& jws) {
  const jose::JWSSignature& signature = jws.signatures.front();
  for (const jose::JWK& key : keys) {
    if (!signature.kid.empty() && signature.kid != key.kid) continue;
    if (signature.verifiedBy(key, jws)) return jws.payload;
  }
  return std::nullopt;
}

}  // namespace

support::Task<Result<std::string>> ProviderKeySet::checkSignature(std::stop_token stop,
                                                                  const jose::JWS& jws,
                                                                  std::string_view what) {
  // Must come first, since firstVerified takes the front of this list unchecked.
  if (jws.signatures.empty()) co_return fail(concat("failed to verify ", what, " signature"));
  std::shared_ptr<const KeyList> cached;
  {
    // Only the pointer is copied under the lock. The list is const and this reference keeps it
    // alive, so verification can run unlocked even while a fetch replaces the cache.
    std::shared_lock lock(mutex_);
    cached = cache_;
  }
  if (cached) {
    if (auto payload = firstVerified(*cached, jws)) co_return std::move(*payload);
  }
  // Reached with no cache or no matching key, which is how keys the issuer has added since the
  // last download are picked up.
  auto fetched = co_await fetchKeys(stop);
  if (!fetched) co_return fail(concat("fetching keys ", fetched.error().message()));
  if (auto payload = firstVerified(**fetched, jws)) co_return std::move(*payload);
  co_return fail(concat("failed to verify ", what, " signature"));
}

support::Task<Result<std::shared_ptr<const ProviderKeySet::KeyList>>> ProviderKeySet::fetchKeys(
    std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Fetch> fetch;
  bool start = false;
  {
    std::unique_lock lock(mutex_);
    if (!inFlight_) {
      inFlight_ = std::make_shared<Fetch>();
      start = true;
    }
    fetch = inFlight_;
  }
  if (start) {
    try {
      asio::co_spawn(executor, run(fetch), asio::detached);
    } catch (const std::exception&) {
      // Nothing runs the fetch: the slot may not stay taken.
      std::unique_lock lock(mutex_);
      inFlight_.reset();
      co_return fail("oidc: cannot start fetching keys: out of memory");
    }
  }

  std::shared_ptr<Wake> wake;
  {
    // Checking for completion and joining the list under one lock means a fetch cannot finish in
    // between and leave this waiter unwoken.
    std::lock_guard lock(fetch->mutex);
    if (!fetch->complete) {
      wake = std::make_shared<Wake>(executor);
      fetch->waiters.push_back(wake);
    }
  }
  if (wake) {
    // Leaving ends this wait only; the fetch goes on for everyone else.
    if (!co_await wake->wait(stop)) {
      // Gone from the list, a waiter that left costs the fetch nothing.
      std::lock_guard lock(fetch->mutex);
      std::erase(fetch->waiters, wake);
      co_return fail("context canceled");
    }
  }
  std::lock_guard lock(fetch->mutex);
  if (fetch->error) co_return std::unexpected(*fetch->error);
  co_return fetch->keys;
}

bool ProviderKeySet::fetching() {
  std::shared_lock lock(mutex_);
  return inFlight_ != nullptr;
}

support::Task<void> ProviderKeySet::run(std::shared_ptr<Fetch> fetch) {
  // The key set lives as long as its fetch does.
  const auto self = shared_from_this();
  Result<std::shared_ptr<const KeyList>> keys = fail("oidc: fetching keys failed");
  std::shared_ptr<const KeySetFacts> facts;
  // The coroutine is detached, so an exception becomes an error result here; otherwise the waiters
  // would not be woken nor the slot freed.
  try {
    keys = co_await download(facts);
  } catch (const std::exception&) {
    keys = fail("oidc: fetching keys failed: out of memory");
  }
  std::vector<std::shared_ptr<Wake>> waiters;
  {
    std::lock_guard lock(fetch->mutex);
    if (keys) {
      fetch->keys = *keys;
    } else {
      fetch->error = keys.error();
    }
    fetch->complete = true;
    waiters.swap(fetch->waiters);
  }
  // Notified after the fetch's lock is released, because each woken waiter takes that lock to read
  // the result.
  for (const auto& wake : waiters) wake->notify();
  // A caller that joins before the slot is cleared finds the fetch complete and reads its result
  // without waiting. A failed fetch leaves the earlier cache and facts in place, and the next call
  // starts a new one.
  std::unique_lock lock(mutex_);
  if (keys) {
    cache_ = std::move(*keys);
    facts_ = std::move(facts);
  }
  inFlight_.reset();
}

std::shared_ptr<const KeySetFacts> ProviderKeySet::facts() {
  std::shared_lock lock(mutex_);
  return facts_;
}

support::Task<Result<std::shared_ptr<const ProviderKeySet::KeyList>>> ProviderKeySet::download(
    std::shared_ptr<const KeySetFacts>& facts) const {
  if (auto url = support::parseURL(jwksURL_); !url) {
    co_return fail(concat("oidc: can't create request: ", url.error().message()));
  }
  client::Request request;
  request.url = jwksURL_;
  request.timeout = fetchBound_;
  request.maxResponseBytes = kMaxKeySetDocument;
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return fail(concat("oidc: get keys failed ", response.error().message()));
  if (response->bodyError)
    co_return fail(concat("unable to read response body: ", *response->bodyError));
  if (response->status != 200) {
    co_return fail(concat("oidc: get keys failed: ", response->statusLine(), " ",
                          support::bodyExcerpt(response->body)));
  }
  auto keys = jose::parseJWKS(response->body);
  if (!keys) {
    co_return fail(concat("oidc: failed to decode keys: ",
                          jsonDecodeReason(response->header("Content-Type"),
                                           support::MediaTypeRule::lenient, keys.error().message()),
                          " ", support::bodyExcerpt(response->body)));
  }
  // Set only on success, and before the return below moves the keys away, since both the judgement
  // and the count read them.
  facts = std::make_shared<const KeySetFacts>(
      KeySetFacts{.ready = checks::prepare(checks::judgeKeySet(*keys), /*opensArray=*/false),
                  .keys = keys->size(),
                  .tlsVersion = response->tlsVersion});
  co_return std::make_shared<const KeyList>(std::move(*keys));
}

}  // namespace morvane::oidc
