/*
 * Keeps a pool of configured curl easy handles and the share handle through which they reuse DNS
 * answers and TLS sessions. The constructor sets up curl's global state, the share and one trial
 * handle in that order, and keeps the failure that stopped it for setupError(). take() hands out
 * an idle handle or configures a new one, and give() pools or closes it. idleMutex_ guards the
 * pool, while curl itself takes locks_ through the callbacks. Handles point into this object, so
 * they must be given back before it is destroyed.
 */
#include "client/curl_handles.hpp"

#include <climits>

#include "support/quote.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

constexpr long kConnectTimeoutMs = 30'000;
// Serves both as the idle time before the first probe and as the gap between probes.
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1'000;
// Configured easy handles kept for later transfers.
constexpr std::size_t kIdleHandles = 64;

// curl's process-wide state, set up once; its failure, if any.
const std::optional<std::string>& globalInitFailure() {
  // A function-local static runs the lambda once even when threads race here, and every later
  // caller sees the same outcome.
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      return concat("curl: cannot initialise: ", curl_easy_strerror(code));
    return std::nullopt;
  }();
  return failure;
}

}  // namespace

void EasyOptions::check(CURLcode code, const char* name) {
  if (code != CURLE_OK)
    failure_ = concat("curl: cannot set ", name, ": ", curl_easy_strerror(code));
}

// Callable only on an rvalue, because it moves the failure text out.
Result<void> EasyOptions::result() && {
  if (failure_) return fail(std::move(*failure_));
  return {};
}

CurlHandles::CurlHandles(CurlSettings s) : settings_(std::move(s)) {
  if (const auto& failure = globalInitFailure()) {
    setupFailure_.emplace(*failure);
    return;
  }
  share_ = curl_share_init();
  // A header name with nothing after the colon makes curl leave out the Expect header it would
  // otherwise add itself.
  expectNothing_ = curl_slist_append(nullptr, "Expect:");
  if (share_ == nullptr || expectNothing_ == nullptr) {
    setupFailure_.emplace("curl: cannot create the shared caches");
    return;
  }
  // The initialisers run in order, so the lock callbacks and their user data are in place before
  // any cache is shared. curl keeps `this`, so the object must stay at one address.
  const std::pair<const char*, CURLSHcode> results[] = {
      {"CURLSHOPT_LOCKFUNC", curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandles::lock)},
      {"CURLSHOPT_UNLOCKFUNC",
       curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandles::unlock)},
      {"CURLSHOPT_USERDATA", curl_share_setopt(share_, CURLSHOPT_USERDATA, this)},
      {"CURLSHOPT_SHARE DNS", curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)},
      {"CURLSHOPT_SHARE SSL_SESSION",
       curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)},
  };
  for (const auto& [name, code] : results) {
    if (code != CURLSHE_OK) {
      setupFailure_.emplace(concat("curl: cannot set ", name, ": ", curl_share_strerror(code)));
      return;
    }
  }
  // A first handle, configured now: an option curl refuses is said at start-up.
  if (auto first = take(); !first) {
    setupFailure_.emplace(std::move(first.error()));
  } else {
    give(*first, false);
  }
}

// Easy handles go first: curl refuses to clean up a share that a handle still uses.
CurlHandles::~CurlHandles() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  if (share_ != nullptr) curl_share_cleanup(share_);
  curl_slist_free_all(expectNothing_);
}

Result<void> CurlHandles::setupError() const {
  if (setupFailure_) return std::unexpected(*setupFailure_);
  return {};
}

void CurlHandles::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // One mutex per kind of data, so a DNS lookup does not hold up a TLS session lookup.
  static_cast<CurlHandles*>(user)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlHandles::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlHandles*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
}

Result<CURL*> CurlHandles::take() {
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  // A null share_ means the constructor stopped early, and each such path has filled
  // setupFailure_.
  if (share_ == nullptr) return std::unexpected(*setupFailure_);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail("curl: cannot create a transfer");
  if (auto ok = configure(easy); !ok) {
    curl_easy_cleanup(easy);
    return std::unexpected(std::move(ok.error()));
  }
  return easy;
}

// With 63 handles idle the returned one is kept as the 64th; with 64 it is closed, after the lock
// is released.
void CurlHandles::give(CURL* easy, bool heavy) {
  if (!heavy) {
    std::lock_guard lock(idleMutex_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// The options that every transfer of this transport shares, set once per
// handle; the transport sets the rest on every use.
Result<void> CurlHandles::configure(CURL* easy) {
  EasyOptions options(easy);
  options.set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https")
      .set(CURLOPT_PATH_AS_IS, "CURLOPT_PATH_AS_IS", 1L)
      .set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", "morvane")
      .set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);

  // Connections.
  options.set(CURLOPT_SHARE, "CURLOPT_SHARE", share_)
      .set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L)
      .set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", kConnectTimeoutMs)
      .set(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L)
      .set(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", kKeepAliveSeconds)
      .set(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", kKeepAliveSeconds)
      .set(CURLOPT_EXPECT_100_TIMEOUT_MS, "CURLOPT_EXPECT_100_TIMEOUT_MS", kExpectContinueMs)
      .set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION",
           static_cast<long>(settings_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN",
           settings_.maxIdleSeconds > 0 ? settings_.maxIdleSeconds : LONG_MAX)
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);

  // Trust. Nothing older than TLS 1.2 is spoken, whatever the TLS library's defaults.
  options.set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Clearing the file and directory keeps curl's default roots from being trusted beside the blob.
  // CURL_BLOB_NOCOPY leaves curl pointing at the PEM text, which stays valid because settings_ is
  // const and outlives the pooled handles.
  if (settings_.trustedRootsPEM) {
    curl_blob roots{.data = const_cast<char*>(settings_.trustedRootsPEM->data()),
                    .len = settings_.trustedRootsPEM->size(),
                    .flags = CURL_BLOB_NOCOPY};
    options.set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<const char*>(nullptr))
        .set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr))
        .set(CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", &roots);
  }
  return std::move(options).result();
}

}  // namespace morvane::client
