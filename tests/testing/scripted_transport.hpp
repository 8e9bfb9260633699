/*
 * Stands in for the network in client tests: each request is recorded and then answered by a
 * function the test supplies, with reply() to build such answers. The mutex guards the recorded
 * list, not the script.
 */
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "client/http.hpp"
#include "support/text.hpp"

namespace morvane::testing_support {

// A transport that answers from a function and records every request.
class ScriptedTransport final : public client::Transport {
 public:
  using Script = std::function<support::Result<client::Response>(const client::Request&)>;
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  // The lock ends before the script runs, so a script may itself call requests() or clear(). The
  // request being answered is already in the list by then.
  support::Task<support::Result<client::Response>> roundTrip(
      const client::Request& request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    co_return script_(request);
  }

  // Returns a copy, so the caller can go through it while further requests are recorded.
  std::vector<client::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Forgets the requests recorded so far.
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<client::Request> requests_;
};

inline client::Response reply(int status, std::string body = {},
                              support::NameValuePairs headers = {}) {
  client::Response r;
  r.status = status;
  r.reason = std::string(support::reasonPhrase(status));
  r.body = std::move(body);
  // Taken from `r.body`, since the parameter has been moved from.
  r.contentLength = r.body.size();
  r.headers = std::move(headers);
  return r;
}

}  // namespace morvane::testing_support
