#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/test_pki.hpp"

namespace morvane::testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: origin-form, absolute-form (proxy) or authority (CONNECT)
  std::string path;    // origin-form target without its query; empty for the other forms
  std::vector<std::pair<std::string, std::string>> headers;  // received order and spelling
  std::string body;
  std::size_t connection = 0;  // 1-based, in accept order

  // First value of the header, name compared case-insensitively; "" when absent.
  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual reason phrase for `status`
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // Transfer-Encoding: chunked instead of Content-Length
  bool close = false;    // "Connection: close", then close
  // hangUp: close without replying. neverAnswer: hold the connection open, never reply.
  // resetMidBody: announce the full length, send only half of the body, then reset.
  // drip: announce the full length, then send the body a byte at a time, `interval` apart.
  // endless: announce a chunked body, then send `body` (16 KiB of "x" when empty) as one
  // chunk after another, `interval` apart, until the client leaves.
  enum class Fault { none, hangUp, neverAnswer, resetMidBody, drip, endless } fault = Fault::none;
  // Without a fault and unchunked: the body is `body` this many times over, announced
  // with its whole length and sent piece by piece, so a huge body costs the fake nothing.
  std::size_t repeat = 1;
  std::chrono::milliseconds interval{0};
  // How long the reply waits before it goes out; the fake serves others meanwhile.
  std::chrono::milliseconds delay{0};
};

// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) serving canned replies from its own
// thread, for exercising an HTTP client against real sockets. Stopped by the destructor,
// even with connections still open.
class FakeIssuer {
 public:
  struct Options {
    bool tls = false;
    const TestPki* pki = nullptr;  // required for tls; only read by the constructor
    unsigned short port = 0;       // 0: an ephemeral one
  };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeIssuer();  // plain HTTP
  explicit FakeIssuer(Options options);
  ~FakeIssuer();
  FakeIssuer(const FakeIssuer&) = delete;
  FakeIssuer& operator=(const FakeIssuer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  unsigned short port() const;

  // Handlers run on the server thread and may be (re)installed at any time. A handler that
  // throws is answered with 500 and the exception text.
  void on(std::string path, Handler handler);  // exact match on RecordedRequest::path
  void onAny(Handler handler);                 // everything else; by default 404 "not found\n"

  std::vector<RecordedRequest> requests() const;  // in arrival order
  std::size_t connectionsAccepted() const;
  // Accepted connections that neither side has closed yet.
  std::size_t connectionsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::testing_support
