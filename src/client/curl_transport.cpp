#include "client/curl_transport.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <new>
#include <stop_token>

#include "client/curl_multi.hpp"
#include "client/proxy.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/time_format.hpp"
#include "support/url.hpp"

namespace morvane::client {

using support::concat;
using support::fail;
using support::Result;

using Transfer = CurlTransfer;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A handle whose transfer read a head larger than this is closed rather than
// pooled, with whatever buffers curl grew for it.
constexpr std::size_t kPooledHeadBytes = 16 << 10;

// The TLS version the connection speaks, read at the status line while the
// connection is surely the transfer's: OpenSSL's own static name, "TLSv1.3".
void noteTLSVersion(Transfer* t) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return;
  if (const char* version = SSL_get_version(static_cast<const SSL*>(info->internals)))
    t->response.tlsVersion = version;
}

std::size_t readHeader(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  t->headFailure = t->head.read(std::string_view(data, n));
  // After the status line, which begins the response anew.
  if (t->tls && n > 5 && std::string_view(data, 5) == "HTTP/") noteTLSVersion(t);
  return t->headFailure == ResponseHeadReader::Outcome::ok ? n : 0;  // 0 ends the transfer
}

std::size_t readBody(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  const std::size_t limit = t->request->maxResponseBytes;
  if (limit != 0 && t->response.body.size() + n > limit) {
    if (t->request->truncateResponse) {
      t->response.body.append(data, limit - t->response.body.size());
      t->truncated = true;
    } else {
      t->tooLarge = true;
    }
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// The callbacks curl calls. A failure to store what arrived (out of memory)
// ends the transfer with that cause instead of unwinding through curl.
template <std::size_t (*read)(Transfer*, char*, std::size_t, std::size_t)>
std::size_t guarded(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    return read(t, data, size, count);
  } catch (const std::bad_alloc&) {
    t->callbackFailure = "out of memory";
  } catch (...) {
    t->callbackFailure = "cannot store it";
  }
  return 0;
}
constexpr auto onHeader = &guarded<readHeader>;
constexpr auto onBody = &guarded<readBody>;

// Called once the connection for a request stands, before the request goes
// out; again only when curl is about to send the same request a second time
// (a kept connection that died before any answer). A request sent once
// refuses that.
int onRequestReady(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->sent && t->request->sendOnce) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

CurlTransfer::~CurlTransfer() {
  if (easy == nullptr) return;
  if (keepEasy) {
    handles->give(easy, head.bytes() > kPooledHeadBytes);
  } else {
    curl_easy_cleanup(easy);
  }
}

Handshake handshakeState(CurlTransfer& t) {
  curl_off_t connectUs = 0, handshakeUs = 0, sentUs = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectUs);
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &sentUs);
  if (handshakeUs > 0 || sentUs > 0) return Handshake::done;  // or a reused connection
  const auto now = Clock::now();
  if (connectUs > 0) {
    t.tcpConnectedAt = t.start + std::chrono::microseconds(connectUs);
  } else if (!t.tcpConnectedAt && t.socket != CURL_SOCKET_BAD) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(t.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      t.tcpConnectedAt = now;
  }
  if (t.tcpConnectedAt && now - *t.tcpConnectedAt > kHandshakeTimeout) return Handshake::overdue;
  return Handshake::pending;
}

namespace {

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A browser that leaves takes its transfer out of the loop (roundTrip's
  // stop callback); this only bounds the TLS handshake.
  auto* t = static_cast<Transfer*>(user);
  if (t->tls && handshakeState(*t) == Handshake::overdue) {
    t->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

// The io_context a coroutine runs on, directly or through a strand.
asio::io_context* loopOf(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<Plain>>())
    return &strand->get_inner_executor().context();
  return nullptr;
}

}  // namespace

CurlTransport::CurlTransport(CurlSettings settings)
    : handles_(std::make_shared<CurlHandles>(std::move(settings))) {}

CurlTransport::~CurlTransport() = default;

Result<void> CurlTransport::setupError() const {
  return handles_->setupError();
}

support::Task<Result<Response>> CurlTransport::roundTrip(const Request& request) {
  auto parsed = support::parseURL(request.url);
  if (!parsed) co_return std::unexpected(parsed.error());
  const support::URL& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    co_return fail(concat("unsupported protocol scheme ", support::quote(url.scheme)));
  }
  if (url.host.empty()) co_return fail("no Host in request URL");

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::io_context* io = loopOf(executor);
  if (io == nullptr) co_return fail("no event loop to run the exchange on");
  if (asio::io_context* elsewhere = support::LoopPlace::of(*io).second) io = elsewhere;
  CurlMulti& multi = CurlMulti::of(*io);

  auto t = std::make_shared<Transfer>(executor, handles_);
  auto taken = handles_->take();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  t->easy = *taken;
  t->request = &request;
  t->tls = url.scheme == "https";

  std::string host = url.host;
  // A zone in an IPv6 literal goes out escaped, as URLs write it.
  if (const std::size_t pct = host.find('%'); pct != std::string::npos) host.insert(pct + 1, "25");
  t->target = concat(url.scheme, "://", host, support::requestTarget(url));
  t->proxy =
      environmentProxy().proxyFor(url.scheme, support::hostName(url), support::hostPort(url));

  // A header curl could not take would leave the request without it (perhaps
  // without Authorization): the exchange fails instead.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headerList.get(), line.c_str());
    if (next == nullptr) return false;
    (void)t->headerList.release();
    t->headerList.reset(next);
    return true;
  };
  // curl asks for "100 Continue" on its own for large bodies; only a request
  // that carries Expect itself should wait for one.
  if (!request.headers.empty()) {
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
      if (name == "Expect") hasExpect = true;
      if (!addHeader(value.empty() ? concat(name, ";") : concat(name, ": ", value)))
        co_return fail(concat("out of memory for the request's header ", support::quote(name)));
    }
    if (!hasExpect && !addHeader("Expect:"))
      co_return fail("out of memory for the request's headers");
  }

  // What to send, and where what comes back goes.
  const bool customMethod = request.method != "GET" && request.method != "HEAD" &&
                            !(request.method == "POST" && request.body);
  EasyOptions options(t->easy);
  options.set(CURLOPT_URL, "CURLOPT_URL", t->target.c_str())
      .set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER",
           t->headerList ? t->headerList.get() : handles_->expectNothing());
  if (request.method == "HEAD") {
    options.set(CURLOPT_NOBODY, "CURLOPT_NOBODY", 1L);
  } else if (request.body) {
    options.set(CURLOPT_POST, "CURLOPT_POST", 1L)
        .set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", request.body->data())
        .set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
             static_cast<curl_off_t>(request.body->size()));
  } else {
    options.set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  }
  options
      .set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST",
           customMethod ? request.method.c_str() : static_cast<const char*>(nullptr))
      .set(CURLOPT_PROXY, "CURLOPT_PROXY", t->proxy.c_str())
      .set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(t->errorText))
      .set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", onHeader)
      .set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", t.get())
      .set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onBody)
      .set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", t.get())
      .set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L)
      .set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &onProgress)
      .set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", t.get())
      .set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &onRequestReady)
      .set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", t.get())
      .set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &CurlMulti::onOpenSocket)
      .set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", &multi)
      .set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &CurlMulti::onCloseSocket)
      .set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", &multi);
  if (auto ok = std::move(options).result(); !ok) co_return std::unexpected(std::move(ok.error()));

  multi.start(t);
  {
    // A browser that leaves takes its transfer out of the loop at once.
    struct Leave {
      CurlMulti* multi;
      std::shared_ptr<Transfer> t;
      void operator()() const noexcept {
        try {
          multi->cancel(t);
        } catch (...) {
          // Out of memory for the hand-over: the transfer runs to its bound.
        }
      }
    };
    std::stop_callback<Leave> leave(request.stop, Leave{&multi, t});
    (void)co_await t->done.wait();
  }

  const CURLcode code = t->code;
  if (!t->canceled && !t->timedOut && !t->handshakeTimedOut &&
      (code == CURLE_OK || (t->truncated && code == CURLE_WRITE_ERROR)))
    co_return std::move(t->response);

  std::string cause;
  if (t->canceled) {
    cause = "context canceled";
  } else if (t->timedOut) {
    cause =
        concat(request.timeoutWhat, " timed out after ", support::durationText(request.timeout));
  } else if (t->handshakeTimedOut) {
    cause = "TLS handshake timeout";
  } else if (t->callbackFailure != nullptr) {
    cause = concat("reading the response: ", t->callbackFailure);
  } else if (t->tooLarge) {
    cause =
        concat("response body larger than ", std::to_string(request.maxResponseBytes), " bytes");
  } else if (t->headFailure == ResponseHeadReader::Outcome::tooLarge) {
    cause = "response header fields too large";
  } else if (t->headFailure == ResponseHeadReader::Outcome::tooManyFields) {
    cause = concat("response header holds more than ",
                   std::to_string(ResponseHeadReader::kMaxFields), " fields or ",
                   std::to_string(ResponseHeadReader::kMaxStoredBytes), " bytes of them");
  } else if (t->resendRefused) {
    cause = "the connection ended after the request was sent, with no answer; it is not sent again";
  } else if (t->errorText[0] != '\0') {
    cause = t->errorText;
  } else {
    cause = curl_easy_strerror(code);
  }
  if (t->head.done() && t->response.status >= 200) {
    t->response.bodyError = std::move(cause);
    co_return std::move(t->response);
  }
  co_return fail(std::move(cause));
}

std::shared_ptr<CurlTransport> defaultTransport() {
  static const std::shared_ptr<CurlTransport> transport =
      std::make_shared<CurlTransport>(CurlSettings{});
  return transport;
}

}  // namespace morvane::client
