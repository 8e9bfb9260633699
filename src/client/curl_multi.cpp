#include "client/curl_multi.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <vector>

#include "support/async.hpp"

namespace morvane::client {
namespace {

namespace asio = boost::asio;

// Connections to the issuer open at once, over every transfer of the loops
// of one server; further transfers wait for one in curl's queue, under their
// bounds.
constexpr long kMaxConnections = 1024;
constexpr auto kHandshakeWatchInterval = std::chrono::seconds(1);

// A transfer that curl's loop failed: the exchange fails, saying so, unless
// it has failed on its own already.
void failInLoop(CurlTransfer& t, const char* what, CURLMcode code) {
  if (t.code != CURLE_OK && t.code != CURLE_WRITE_ERROR) return;
  t.code = CURLE_FAILED_INIT;
  std::snprintf(t.errorText, sizeof t.errorText, "curl: %s: %s", what, curl_multi_strerror(code));
}

}  // namespace

CurlMulti::CurlMulti(asio::io_context& io)
    : service(io), strand_(asio::make_strand(io)), timer_(strand_), idleTimer_(strand_) {}

CurlMulti::~CurlMulti() {
  if (handle_ != nullptr) curl_multi_cleanup(handle_);
}

CurlMulti& CurlMulti::of(asio::io_context& io) {
  return asio::use_service<CurlMulti>(io);
}

void CurlMulti::start(std::shared_ptr<CurlTransfer> t) {
  asio::post(strand_, [this, t = std::move(t)]() mutable { add(std::move(t)); });
}

void CurlMulti::cancel(std::shared_ptr<CurlTransfer> t) {
  asio::post(strand_, [this, t = std::move(t)] {
    if (!t->active) return;
    t->canceled = true;
    finish(*t);
  });
}

void CurlMulti::forget(curl_socket_t fd) {
  if (auto it = watches_.find(fd); it != watches_.end()) release(it);
}

void CurlMulti::shutdown() {
  // The loop ends: its transfers end with it, unanswered.
  for (auto& [easy, t] : active_) {
    if (curl_multi_remove_handle(handle_, easy) != CURLM_OK) t->keepEasy = false;
    t->active = false;
    t->canceled = true;
    if (t->bound) t->bound->cancel();
    t->done.notify();
  }
  active_.clear();
  while (!watches_.empty()) release(watches_.begin());
  timer_.cancel();
  idleTimer_.cancel();
  if (handle_ != nullptr) curl_multi_cleanup(handle_);
  handle_ = nullptr;
  ended_ = true;
}

// The multi handle, made with the first transfer's idle limits.
bool CurlMulti::open(const CurlSettings& settings) {
  if (handle_ != nullptr) return true;
  if (ended_ || (handle_ = curl_multi_init()) == nullptr) return false;
  // The loops of one server share the connections.
  const long peers = static_cast<long>(support::LoopPlace::of(context()).first);
  const long most = std::max(1L, kMaxConnections / peers);
  const long idle = settings.maxIdleConnections;
  maxIdle_ = std::chrono::seconds(settings.maxIdleSeconds);
  const CURLMcode codes[] = {
      curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket),
      curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this),
      curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer),
      curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this),
      curl_multi_setopt(handle_, CURLMOPT_MAX_TOTAL_CONNECTIONS, most),
      curl_multi_setopt(handle_, CURLMOPT_MAXCONNECTS,
                        idle > 0 ? std::clamp((idle + peers - 1) / peers, 1L, most) : most),
  };
  for (const CURLMcode code : codes) {
    if (code != CURLM_OK) {
      curl_multi_cleanup(handle_);
      handle_ = nullptr;
      return false;
    }
  }
  return true;
}

void CurlMulti::idleFromNow() {
  if (maxIdle_.count() <= 0) return;
  idleTimer_.expires_after(maxIdle_);
  idleTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || !active_.empty() || handle_ == nullptr) return;
    while (!watches_.empty()) release(watches_.begin());
    timer_.cancel();
    curl_multi_cleanup(handle_);
    handle_ = nullptr;
  });
}

void CurlMulti::add(std::shared_ptr<CurlTransfer> t) {
  if (!open(t->handles->settings())) {
    t->code = CURLE_FAILED_INIT;
    std::snprintf(t->errorText, sizeof t->errorText, "%s",
                  ended_ ? "the event loop has ended" : "curl: cannot set up the transfer loop");
    t->done.notify();
    return;
  }
  idleTimer_.cancel();
  if (const auto bound = t->request->timeout; bound.count() > 0) {
    auto expiry = std::chrono::steady_clock::now() + bound;
    if (const auto& deadline = t->request->deadline; deadline && *deadline < expiry)
      expiry = *deadline;
    t->bound.emplace(strand_, expiry);
    t->bound->async_wait([this, t](boost::system::error_code ec) {
      if (ec || !t->active) return;
      t->timedOut = true;
      finish(*t);
    });
  }
  if (const CURLMcode code = curl_multi_add_handle(handle_, t->easy); code != CURLM_OK) {
    t->code = CURLE_FAILED_INIT;
    std::snprintf(t->errorText, sizeof t->errorText, "%s", curl_multi_strerror(code));
    if (t->bound) t->bound->cancel();
    t->done.notify();
    return;
  }
  t->active = true;
  if (t->tls) {
    t->handshakeWatch.emplace(strand_);
    watchHandshake(t);
  }
  active_.emplace(t->easy, std::move(t));
}

// Looks at the handshake once a second until it is done or overdue.
void CurlMulti::watchHandshake(const std::shared_ptr<CurlTransfer>& t) {
  t->handshakeWatch->expires_after(kHandshakeWatchInterval);
  t->handshakeWatch->async_wait([this, t](boost::system::error_code ec) {
    if (ec || !t->active) return;
    switch (handshakeState(*t)) {
      case Handshake::overdue:
        t->handshakeTimedOut = true;
        finish(*t);
        return;
      case Handshake::pending:
        watchHandshake(t);
        return;
      case Handshake::done:
        return;
    }
  });
}

void CurlMulti::finish(CurlTransfer& t) {
  t.active = false;
  if (const CURLMcode code = curl_multi_remove_handle(handle_, t.easy); code != CURLM_OK) {
    // curl may still hold the handle: it is cleaned up, which takes it off
    // the loop, instead of being kept for another transfer.
    failInLoop(t, "cannot take the transfer off the loop", code);
    t.keepEasy = false;
  }
  if (t.bound) t.bound->cancel();
  if (t.handshakeWatch) t.handshakeWatch->cancel();
  t.done.notify();
  active_.erase(t.easy);  // may free the transfer: last
  if (active_.empty()) idleFromNow();
}

void CurlMulti::act(curl_socket_t fd, int events) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(handle_, fd, events, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = active_.find(message->easy_handle);
    if (it == active_.end()) continue;
    it->second->code = message->data.result;
    finish(*it->second);
  }
  if (code == CURLM_OK) return;
  // A socket curl no longer knows: its watch goes.
  if (code == CURLM_BAD_SOCKET) {
    forget(fd);
    return;
  }
  // Anything else (out of memory, an internal error) leaves the transfers
  // in an unknown state: each fails now rather than waiting for its bound.
  std::vector<std::shared_ptr<CurlTransfer>> stranded;
  stranded.reserve(active_.size());
  for (const auto& [easy, t] : active_) stranded.push_back(t);
  for (const auto& t : stranded) {
    failInLoop(*t, "the transfer loop failed", code);
    finish(*t);
  }
}

void CurlMulti::release(Watches::iterator it) {
  const std::shared_ptr<Watch> w = std::move(it->second);
  watches_.erase(it);
  w->released = true;
  // Pending waits end with operation_aborted; the descriptor stays open for curl.
  boost::system::error_code ignored;
  w->descriptor.cancel(ignored);
  (void)w->descriptor.release();
}

// Waits until the socket is ready in one direction, then tells curl. The
// reactor reports edges: readiness that came before the wait (bytes curl
// left unread) is seen by asking the socket first.
void CurlMulti::wait(const std::shared_ptr<Watch>& w, bool write) {
  bool& pending = write ? w->writing : w->reading;
  if (pending) return;
  pending = true;
  auto fire = [this, w, write](boost::system::error_code ec) {
    (write ? w->writing : w->reading) = false;
    if (ec || w->released || (w->what & (write ? CURL_POLL_OUT : CURL_POLL_IN)) == 0) return;
    act(w->fd, write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    if (!w->released) arm(w);
  };
  pollfd ready{.fd = w->fd, .events = short(write ? POLLOUT : POLLIN), .revents = 0};
  if (::poll(&ready, 1, 0) > 0) {
    asio::post(strand_, [fire = std::move(fire)] { fire({}); });
  } else {
    w->descriptor.async_wait(write ? asio::posix::stream_descriptor::wait_write
                                   : asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(strand_, std::move(fire)));
  }
}

void CurlMulti::arm(const std::shared_ptr<Watch>& w) {
  if (w->what & CURL_POLL_IN) wait(w, false);
  if (w->what & CURL_POLL_OUT) wait(w, true);
}

int CurlMulti::onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void*) noexcept {
  auto* self = static_cast<CurlMulti*>(user);
  try {
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // The watch goes with curl's interest, whatever the socket's fate: curl
      // may close it right after this without the close-socket callback (a
      // connection given up while it was being made), and a watch left
      // behind would hold the number for whatever socket gets it next.
      if (it != self->watches_.end()) self->release(it);
      return 0;
    }
    if (auto t = self->active_.find(easy); t != self->active_.end()) t->second->socket = fd;
    if (it == self->watches_.end()) {
      it = self->watches_.emplace(fd, std::make_shared<Watch>(self->strand_, fd)).first;
    }
    it->second->what = what;
    self->arm(it->second);
    return 0;
  } catch (...) {
    // The socket cannot be watched (no memory, no reactor slot): curl
    // fails the transfer instead.
    return -1;
  }
}

int CurlMulti::onTimer(CURLM*, long timeoutMs, void* user) noexcept {
  auto* self = static_cast<CurlMulti*>(user);
  if (timeoutMs < 0) {
    self->timer_.cancel();
    return 0;
  }
  // "At once" is most of what curl asks for: a handler queued on the strand
  // does it without arming the reactor's timer (a system call each way).
  if (timeoutMs == 0) {
    self->timer_.cancel();
    if (!self->actSoon_) {
      self->actSoon_ = true;
      asio::post(self->strand_, [self] {
        self->actSoon_ = false;
        if (self->handle_ != nullptr) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  self->timer_.async_wait([self](boost::system::error_code ec) {
    if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t CurlMulti::onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  // A watch under this number belongs to a socket that was closed without a
  // word to this loop: the kernel would not hand the number out otherwise.
  // Its reactor entry went with that socket; the new one is not registered
  // yet, so letting the old watch go touches nothing else.
  if (fd != CURL_SOCKET_BAD) static_cast<CurlMulti*>(user)->forget(fd);
  return fd;
}

int CurlMulti::onCloseSocket(void* user, curl_socket_t fd) noexcept {
  // The watch leaves the reactor while the descriptor is still this socket's.
  static_cast<CurlMulti*>(user)->forget(fd);
  return ::close(fd);
}

}  // namespace morvane::client
