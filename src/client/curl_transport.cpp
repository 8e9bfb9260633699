#include "client/curl_transport.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <stop_token>
#include <unordered_map>

#include "client/proxy.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1'000;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kHandshakeWatchInterval = std::chrono::seconds(1);
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// What a response head may store: a real issuer sends a few dozen fields, and
// each stored field costs its bytes and two strings' bookkeeping, far more
// than a short line of the head (a 290 KB head of "a:" lines would make some
// 72,000 fields).
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::size_t kMaxStoredHeaderBytes = 64 << 10;
constexpr std::size_t kStoredFieldOverhead = 2 * sizeof(std::string);
// Connections to the issuer open at once, over every transfer of one event
// loop; further transfers wait for one in curl's queue, under their bounds.
constexpr long kMaxConnections = 1024;
// Configured easy handles kept for later transfers; one whose transfer read a
// head larger than this is closed instead, with whatever buffers curl grew
// for it.
constexpr std::size_t kIdleHandles = 64;
constexpr std::size_t kPooledHeadBytes = 16 << 10;

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trimOWS(list.substr(0, comma));
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Core = CurlTransport::Core;
class Multi;

// One exchange: what curl's callbacks write into, and its place in the loop.
struct Transfer {
  Transfer(const asio::any_io_executor& executor, std::shared_ptr<Core> core)
      : core(std::move(core)), done(executor, 1) {}
  ~Transfer();

  std::shared_ptr<Core> core;
  const Request* request = nullptr;
  bool tls = false;
  Clock::time_point start = Clock::now();
  Response response;
  std::size_t headerBytes = 0;
  std::size_t storedHeaderBytes = 0;  // of the current head, with kStoredFieldOverhead a field
  bool tooManyFields = false;
  bool headersDone = false;
  bool tooLarge = false;
  bool truncated = false;
  bool handshakeTimedOut = false;
  bool canceled = false;
  bool timedOut = false;
  // What a callback caught: nothing may unwind through curl's frames.
  const char* callbackFailure = nullptr;
  CURL* easy = nullptr;
  CURLcode code = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {0};
  std::string target;
  std::string proxy;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;

  // Touched on the loop's strand only.
  bool active = false;
  std::optional<asio::steady_timer> bound;
  // curl calls no progress callback while the socket is silent: a TLS
  // transfer looks at its handshake on a timer of its own too.
  std::optional<asio::steady_timer> handshakeWatch;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the last socket curl watched for it
  std::optional<Clock::time_point> tcpConnectedAt;
  // Carries "finished" to the coroutine waiting for it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

std::size_t readHeader(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, n);
  Response& r = t->response;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx response or the final one.
    r = Response{};
    t->headersDone = false;
    t->storedHeaderBytes = 0;
    line = trimOWS(line);
    const std::size_t space = line.find(' ');
    const std::string_view version =
        line.substr(5, space == std::string_view::npos ? line.npos : space - 5);
    r.versionMajor = version.empty() ? 1 : version[0] - '0';
    r.versionMinor = version.size() >= 3 && version[1] == '.' ? version[2] - '0' : 0;
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t reasonAt = rest.find(' ');
    r.status = 0;
    for (char c : rest.substr(0, reasonAt)) {
      if (c < '0' || c > '9') break;
      r.status = r.status * 10 + (c - '0');
    }
    if (r.versionMajor >= 2) {
      r.reason = support::reasonPhrase(r.status);
    } else if (reasonAt != std::string_view::npos) {
      r.reason = rest.substr(reasonAt + 1);
    }
    return n;
  }
  line = trimOWS(line);
  if (line.empty()) {
    t->headersDone = true;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = canonicalHeaderName(line.substr(0, colon));
  const std::string_view value = trimOWS(line.substr(colon + 1));
  if (name == "Content-Length") {
    std::uint64_t length = 0;
    bool ok = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) r.contentLength = length;
    return n;
  }
  if (name == "Transfer-Encoding") {
    r.chunked = r.chunked || hasToken(value, "chunked");
    return n;
  }
  if (name == "Connection" && hasToken(value, "close")) r.close = true;
  t->storedHeaderBytes += name.size() + value.size() + kStoredFieldOverhead;
  if (r.headers.size() >= kMaxHeaderFields || t->storedHeaderBytes > kMaxStoredHeaderBytes) {
    t->tooManyFields = true;
    return 0;  // ends the transfer
  }
  r.headers.emplace_back(std::move(name), value);
  return n;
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

// Where a transfer's TLS handshake stands. curl bounds connecting as a whole;
// the handshake gets its own bound, counted from the moment the TCP
// connection stood. curl reports that moment only once the handshake is
// done, so until then it is the first look that finds the socket connected.
enum class Handshake { pending, overdue, done };
Handshake handshakeState(Transfer& t) {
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

// "30s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string fraction = std::to_string(ms % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction + "s";
}

}  // namespace

// The caches shared by every transfer of one transport, and its configured
// easy handles. Transfers hold it, so it outlives the transport while one runs.
struct CurlTransport::Core {
  explicit Core(CurlSettings s) : settings(std::move(s)) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Core::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Core::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Core() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_share_cleanup(share);
    curl_slist_free_all(expectNothing);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  CURL* take();
  void give(CURL* easy);
  void configure(CURL* easy);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Core*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Core*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  const CurlSettings settings;
  CURLSH* share = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The header list of a request without fields of its own; curl only reads it.
  curl_slist* expectNothing = curl_slist_append(nullptr, "Expect:");
  std::mutex idleMutex;
  std::vector<CURL*> idle;
};

CURL* CurlTransport::Core::take() {
  {
    std::lock_guard lock(idleMutex);
    if (!idle.empty()) {
      CURL* easy = idle.back();
      idle.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) configure(easy);
  return easy;
}

void CurlTransport::Core::give(CURL* easy) {
  {
    std::lock_guard lock(idleMutex);
    if (idle.size() < kIdleHandles) {
      idle.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// The options that every transfer of this transport shares, set once per
// handle; roundTrip sets the rest on every use.
void CurlTransport::Core::configure(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "morvane");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

  // Connections.
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   settings.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   settings.maxIdleSeconds > 0 ? settings.maxIdleSeconds : LONG_MAX);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Trust. Nothing older than TLS 1.2 is spoken, whatever the TLS library's defaults.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (settings.trustedRootsPEM) {
    curl_blob roots{.data = const_cast<char*>(settings.trustedRootsPEM->data()),
                    .len = settings.trustedRootsPEM->size(),
                    .flags = CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  }

  // Callbacks; their data pointers are set per transfer.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
}

namespace {

Transfer::~Transfer() {
  if (easy == nullptr) return;
  if (headerBytes > kPooledHeadBytes) {
    curl_easy_cleanup(easy);
  } else {
    core->give(easy);
  }
}

// libcurl's multi handle of one event loop, driven by its I/O threads: curl
// says which sockets to watch and when to wake it, Asio watches and wakes.
// Everything that touches the multi handle runs on one strand. One per
// io_context, as an Asio service, so it ends with the loop it runs on.
class Multi final : public asio::execution_context::service {
 public:
  using key_type = Multi;
  static inline asio::execution_context::id id;

  explicit Multi(asio::io_context& io)
      : service(io), strand_(asio::make_strand(io)), timer_(strand_), idleTimer_(strand_) {}
  ~Multi() override {
    if (handle_ != nullptr) curl_multi_cleanup(handle_);
  }

  // Adds the transfer; its `done` channel says when it has left the loop.
  void start(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t = std::move(t)]() mutable { add(std::move(t)); });
  }

  // Takes the transfer out of the loop at once, if it is still in it.
  void cancel(std::shared_ptr<Transfer> t) {
    asio::post(strand_, [this, t = std::move(t)] {
      if (!t->active) return;
      t->canceled = true;
      finish(*t);
    });
  }

  // A descriptor curl is about to close leaves the reactor first.
  void forget(curl_socket_t fd) {
    if (auto it = watches_.find(fd); it != watches_.end()) release(it);
  }

 private:
  struct Watch {
    Watch(const asio::strand<asio::io_context::executor_type>& strand, curl_socket_t fd)
        : descriptor(strand, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool released = false;
  };
  using Watches = std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>;

  void shutdown() override {
    // The loop ends: its transfers end with it, unanswered.
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(handle_, easy);
      t->active = false;
      if (t->bound) t->bound->cancel();
      t->done.cancel();
    }
    active_.clear();
    while (!watches_.empty()) release(watches_.begin());
    timer_.cancel();
    idleTimer_.cancel();
    if (handle_ != nullptr) curl_multi_cleanup(handle_);
    handle_ = nullptr;
    ended_ = true;
  }

  // The multi handle, made with the first transfer's idle limits; it keeps
  // the connections for reuse.
  bool open(const CurlSettings& settings) {
    if (handle_ != nullptr) return true;
    if (ended_ || (handle_ = curl_multi_init()) == nullptr) return false;
    const long idle = settings.maxIdleConnections;
    maxIdle_ = std::chrono::seconds(settings.maxIdleSeconds);
    curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(handle_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
    curl_multi_setopt(handle_, CURLMOPT_MAXCONNECTS,
                      idle > 0 && idle < kMaxConnections ? idle : kMaxConnections);
    return true;
  }

  // curl closes an idle connection past its age only when it next connects:
  // once the loop has had no transfer for the idle limit, the multi handle
  // goes, with every connection it kept, and the next transfer makes another.
  void idleFromNow() {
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

  void add(std::shared_ptr<Transfer> t) {
    if (!open(t->core->settings)) {
      t->code = CURLE_FAILED_INIT;
      std::snprintf(t->errorText, sizeof t->errorText, "%s",
                    ended_ ? "the event loop has ended" : "cannot create a transfer loop");
      t->done.try_send(boost::system::error_code());
      return;
    }
    idleTimer_.cancel();
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onCloseSocket);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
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
      t->done.try_send(boost::system::error_code());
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
  void watchHandshake(const std::shared_ptr<Transfer>& t) {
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

  void finish(Transfer& t) {
    t.active = false;
    curl_multi_remove_handle(handle_, t.easy);
    if (t.bound) t.bound->cancel();
    if (t.handshakeWatch) t.handshakeWatch->cancel();
    t.done.try_send(boost::system::error_code());
    active_.erase(t.easy);  // may free the transfer: last
    if (active_.empty()) idleFromNow();
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(handle_, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = active_.find(message->easy_handle);
      if (it == active_.end()) continue;
      it->second->code = message->data.result;
      finish(*it->second);
    }
  }

  void release(Watches::iterator it) {
    const std::shared_ptr<Watch> w = std::move(it->second);
    watches_.erase(it);
    w->released = true;
    // Pending waits end with operation_aborted; the descriptor stays open for curl.
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
    (void)w->descriptor.release();
    if (handle_ != nullptr) curl_multi_assign(handle_, w->fd, nullptr);
  }

  // Waits until the socket is ready in one direction, then tells curl. The
  // reactor reports edges: readiness that came before the wait (bytes curl
  // left unread) is seen by asking the socket first.
  void wait(const std::shared_ptr<Watch>& w, bool write) {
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

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->what & CURL_POLL_IN) wait(w, false);
    if (w->what & CURL_POLL_OUT) wait(w, true);
  }

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user,
                      void* socketData) noexcept {
    auto* self = static_cast<Multi*>(user);
    try {
      if (what == CURL_POLL_REMOVE) {
        if (socketData != nullptr) self->forget(fd);
        return 0;
      }
      if (auto t = self->active_.find(easy); t != self->active_.end()) t->second->socket = fd;
      auto it = self->watches_.find(fd);
      if (it == self->watches_.end()) {
        it = self->watches_.emplace(fd, std::make_shared<Watch>(self->strand_, fd)).first;
        curl_multi_assign(self->handle_, fd, it->second.get());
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

  static int onTimer(CURLM*, long timeoutMs, void* user) noexcept {
    auto* self = static_cast<Multi*>(user);
    if (timeoutMs < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int onCloseSocket(void* user, curl_socket_t fd) noexcept {
    static_cast<Multi*>(user)->forget(fd);
    return ::close(fd);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  asio::steady_timer idleTimer_;
  CURLM* handle_ = nullptr;
  std::chrono::seconds maxIdle_{0};
  bool ended_ = false;
  Watches watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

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
    : core_((globalInit(), std::make_shared<Core>(std::move(settings)))) {}

CurlTransport::~CurlTransport() = default;

support::Task<Result<Response>> CurlTransport::roundTrip(const Request& request) {
  auto parsed = support::parseUrl(request.url);
  if (!parsed) co_return std::unexpected(parsed.error());
  const support::Url& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    co_return fail(concat("unsupported protocol scheme ", support::quote(url.scheme)));
  }
  if (url.host.empty()) co_return fail("no Host in request URL");

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::io_context* io = loopOf(executor);
  if (io == nullptr) co_return fail("no event loop to run the exchange on");
  Multi& multi = asio::use_service<Multi>(*io);

  auto t = std::make_shared<Transfer>(executor, core_);
  t->easy = core_->take();
  if (t->easy == nullptr) co_return fail("cannot create a transfer");
  t->request = &request;
  t->tls = url.scheme == "https";

  std::string host = url.host;
  // A zone in an IPv6 literal goes out escaped, as URLs write it.
  if (const std::size_t pct = host.find('%'); pct != std::string::npos) host.insert(pct + 1, "25");
  t->target = concat(url.scheme, "://", host, support::requestTarget(url));
  t->proxy =
      environmentProxy().proxyFor(url.scheme, support::hostName(url), support::hostPort(url));

  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->headerList.get(), line.c_str());
    if (next != nullptr) {
      (void)t->headerList.release();
      t->headerList.reset(next);
    }
  };
  // curl asks for "100 Continue" on its own for large bodies; only a request
  // that carries Expect itself should wait for one.
  if (!request.headers.empty()) {
    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
      if (name == "Expect") hasExpect = true;
      addHeader(value.empty() ? concat(name, ";") : concat(name, ": ", value));
    }
    if (!hasExpect) addHeader("Expect:");
  }

  // What to send.
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, t->target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER,
                   t->headerList ? t->headerList.get() : core_->expectNothing);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  const bool customMethod = request.method != "GET" && request.method != "HEAD" &&
                            !(request.method == "POST" && request.body);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, customMethod ? request.method.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY, t->proxy.c_str());

  // What comes back.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

  multi.start(t);
  {
    // A browser that leaves takes its transfer out of the loop at once.
    struct Leave {
      Multi* multi;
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
    (void)co_await t->done.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  const CURLcode code = t->code;
  if (!t->canceled && !t->timedOut && !t->handshakeTimedOut &&
      (code == CURLE_OK || (t->truncated && code == CURLE_WRITE_ERROR)))
    co_return std::move(t->response);

  std::string cause;
  if (t->canceled) {
    cause = "context canceled";
  } else if (t->timedOut) {
    cause = concat(request.timeoutWhat, " timed out after ", durationText(request.timeout));
  } else if (t->handshakeTimedOut) {
    cause = "TLS handshake timeout";
  } else if (t->callbackFailure != nullptr) {
    cause = concat("reading the response: ", t->callbackFailure);
  } else if (t->tooLarge) {
    cause =
        concat("response body larger than ", std::to_string(request.maxResponseBytes), " bytes");
  } else if (t->headerBytes > kMaxHeaderBytes) {
    cause = "response header fields too large";
  } else if (t->tooManyFields) {
    cause = concat("response header holds more than ", std::to_string(kMaxHeaderFields),
                   " fields or ", std::to_string(kMaxStoredHeaderBytes), " bytes of them");
  } else if (t->errorText[0] != '\0') {
    cause = t->errorText;
  } else {
    cause = curl_easy_strerror(code);
  }
  if (t->headersDone && t->response.status >= 200) {
    t->response.bodyError = std::move(cause);
    co_return std::move(t->response);
  }
  co_return fail(std::move(cause));
}

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport =
      std::make_shared<CurlTransport>(CurlSettings{});
  return transport;
}

}  // namespace morvane::client
