#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace morvane::client {

struct CurlSettings {
  // Offer HTTP/2 over TLS; otherwise speak HTTP/1.1 only.
  bool http2 = true;
  // PEM text of the only roots to trust; absent: the host's roots.
  std::optional<std::string> trustedRootsPEM;
  // Idle connections kept for reuse by the event loop's multi handle (set by
  // the first transfer it runs), and how long one may idle with no exchange
  // on the loop (0: as long as the loop lasts).
  long maxIdleConnections = 100;
  long maxIdleSeconds = 90;
};

// What every transfer of one transport shares: the DNS and TLS-session
// caches (a curl share handle) and configured easy handles kept for reuse.
// Setting up curl is checked: a failure is kept and named by setupError().
class CurlHandles {
 public:
  explicit CurlHandles(CurlSettings settings);
  ~CurlHandles();
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  // Whether curl could be set up (its global state, the share handle, a first
  // easy handle with every option); the error names what failed.
  support::Result<void> setupError() const;

  // An easy handle with the transport's options; from the pool when it has one.
  support::Result<CURL*> take();
  // Back to the pool, or closed when the pool is full or `heavy` (the handle
  // grew buffers for a large exchange).
  void give(CURL* easy, bool heavy);

  const CurlSettings& settings() const noexcept { return settings_; }
  // The header list of a request without fields of its own; curl only reads it.
  curl_slist* expectNothing() const noexcept { return expectNothing_; }

 private:
  support::Result<void> configure(CURL* easy);
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  const CurlSettings settings_;
  std::optional<support::Error> setupFailure_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  curl_slist* expectNothing_ = nullptr;
  std::mutex idleMutex_;
  std::vector<CURL*> idle_;
};

// Sets options on one easy handle and keeps the first failure, naming the
// option: "curl: cannot set CURLOPT_URL: <curl's reason>".
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}
  template <class T>
  EasyOptions& set(CURLoption option, const char* name, T value) {
    if (!failure_) check(curl_easy_setopt(easy_, option, value), name);
    return *this;
  }
  support::Result<void> result() &&;

 private:
  void check(CURLcode code, const char* name);
  CURL* easy_;
  std::optional<std::string> failure_;
};

}  // namespace morvane::client
