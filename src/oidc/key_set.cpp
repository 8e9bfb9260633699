#include "oidc/key_set.hpp"

#include <thread>

#include "support/form.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane::oidc {
namespace {

using support::concat;
using support::fail;
using support::Result;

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

Result<std::string> ProviderKeySet::checkSignature(std::stop_token stop, const jose::JWS& jws) {
  if (jws.signatures.empty()) return fail("failed to verify id token signature");
  std::shared_ptr<const KeyList> cached;
  {
    std::shared_lock lock(mutex_);
    cached = cache_;
  }
  if (cached) {
    if (auto payload = firstVerified(*cached, jws)) return std::move(*payload);
  }
  auto fetched = fetchKeys(stop);
  if (!fetched) return fail(concat("fetching keys ", fetched.error().message()));
  if (auto payload = firstVerified(**fetched, jws)) return std::move(*payload);
  return fail("failed to verify id token signature");
}

Result<std::shared_ptr<const ProviderKeySet::KeyList>> ProviderKeySet::fetchKeys(
    std::stop_token stop) {
  std::shared_ptr<Fetch> fetch;
  {
    std::unique_lock lock(mutex_);
    if (!inFlight_) {
      inFlight_ = std::make_shared<Fetch>();
      std::thread([self = shared_from_this(), f = inFlight_] { self->run(f); }).detach();
    }
    fetch = inFlight_;
  }
  std::unique_lock lock(fetch->mutex);
  if (!fetch->done.wait(lock, stop, [&] { return fetch->complete; }))
    return fail("context canceled");
  if (fetch->error) return std::unexpected(*fetch->error);
  return fetch->keys;
}

bool ProviderKeySet::fetching() {
  std::shared_lock lock(mutex_);
  return inFlight_ != nullptr;
}

void ProviderKeySet::run(std::shared_ptr<Fetch> fetch) {
  auto keys = download();
  {
    std::lock_guard lock(fetch->mutex);
    if (keys) {
      fetch->keys = *keys;
    } else {
      fetch->error = keys.error();
    }
    fetch->complete = true;
  }
  fetch->done.notify_all();
  std::unique_lock lock(mutex_);
  if (keys) cache_ = std::move(*keys);
  inFlight_.reset();
}

Result<std::shared_ptr<const ProviderKeySet::KeyList>> ProviderKeySet::download() const {
  if (auto url = support::parseUrl(jwksURL_); !url) {
    return fail(concat("oidc: can't create request: ", url.error().message()));
  }
  client::Request request;
  request.url = jwksURL_;
  request.timeout = fetchBound_;
  request.maxResponseBytes = kMaxKeySetDocument;
  auto response = client_->send(std::move(request));
  if (!response) return fail(concat("oidc: get keys failed ", response.error().message()));
  if (response->bodyError)
    return fail(concat("unable to read response body: ", *response->bodyError));
  if (response->status != 200) {
    return fail(concat("oidc: get keys failed: ", response->statusText(), " ",
                       support::bodyExcerpt(response->body)));
  }
  auto keys = jose::parseJWKS(response->body);
  if (!keys) {
    const std::string_view contentType = response->header("Content-Type");
    const std::string reason =
        support::parseMediaType(contentType).type == "application/json"
            ? concat("got Content-Type = application/json, but could not unmarshal as JSON: ",
                     keys.error().message())
            : concat("expected Content-Type = application/json, got ", support::quote(contentType),
                     ": ", keys.error().message());
    return fail(
        concat("oidc: failed to decode keys: ", reason, " ", support::bodyExcerpt(response->body)));
  }
  return std::make_shared<const KeyList>(std::move(*keys));
}

}  // namespace morvane::oidc
