#include "client/curl_transport.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "client/proxy.hpp"
#include "support/quote.hpp"
#include "support/url.hpp"

namespace morvane::client {
namespace {

using support::concat;
using support::fail;
using support::Result;

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1'000;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// curl may judge a bound met a little before this clock does, when data keeps
// arriving right up to it.
constexpr auto kTimerSlack = std::chrono::milliseconds(20);
// Each pooled handle keeps the connections it opened, up to this many.
constexpr long kConnectionsPerHandle = 2;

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

// What the callbacks of one transfer write into.
struct Transfer {
  const Request* request = nullptr;
  bool tls = false;
  Clock::time_point start = Clock::now();
  Response response;
  std::size_t headerBytes = 0;
  bool headersDone = false;
  bool tooLarge = false;
  bool truncated = false;
  bool handshakeTimedOut = false;
  bool canceled = false;
  // What a callback caught: nothing may unwind through curl's frames.
  const char* callbackFailure = nullptr;
  CURL* easy = nullptr;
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
      r.reason = statusReason(r.status);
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

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->canceled = true;
    return 1;
  }
  if (t->tls) {
    // curl bounds connecting as a whole; the handshake gets its own bound,
    // counted from the moment the TCP connection stood.
    curl_off_t connectUs = 0, handshakeUs = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
    if (connectUs > 0 && handshakeUs == 0) {
      const auto since = Clock::now() - t->start - std::chrono::microseconds(connectUs);
      if (since > kHandshakeTimeout) {
        t->handshakeTimedOut = true;
        return 1;
      }
    }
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

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The caches shared by every transfer of one transport.
struct CurlTransport::Share {
  CURLSH* handle = curl_share_init();
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The header list of a request without fields of its own; curl only reads it.
  curl_slist* expectNothing = curl_slist_append(nullptr, "Expect:");

  Share() {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    curl_share_cleanup(handle);
    curl_slist_free_all(expectNothing);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

CurlTransport::CurlTransport(CurlSettings settings) : settings_(std::move(settings)) {
  globalInit();
  share_ = std::make_unique<Share>();
}

CurlTransport::~CurlTransport() {
  for (void* h : idleHandles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* CurlTransport::takeHandle() {
  {
    std::lock_guard lock(idleMutex_);
    if (!idleHandles_.empty()) {
      void* h = idleHandles_.back();
      idleHandles_.pop_back();
      return h;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) configure(easy);
  return easy;
}

// The options that every transfer of this transport shares, set once per
// handle; roundTrip sets the rest on every use.
void CurlTransport::configure(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "morvane");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

  // Connections.
  curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   settings_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   settings_.maxIdleSeconds > 0 ? settings_.maxIdleSeconds : LONG_MAX);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Trust. Nothing older than TLS 1.2 is spoken, whatever the TLS library's defaults.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (settings_.trustedRootsPEM) {
    curl_blob roots{.data = settings_.trustedRootsPEM->data(),
                    .len = settings_.trustedRootsPEM->size(),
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

void CurlTransport::returnHandle(void* handle) {
  // The handle keeps its options and its open connections for the next transfer.
  {
    std::lock_guard lock(idleMutex_);
    const std::size_t cap =
        static_cast<std::size_t>(settings_.maxIdleConnections / kConnectionsPerHandle);
    if (settings_.maxIdleConnections == 0 || idleHandles_.size() < cap) {
      idleHandles_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Response> CurlTransport::roundTrip(const Request& request) {
  auto parsed = support::parseUrl(request.url);
  if (!parsed) return std::unexpected(parsed.error());
  const support::Url& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(concat("unsupported protocol scheme ", support::quote(url.scheme)));
  }
  if (url.host.empty()) return fail("no Host in request URL");

  std::string host = url.host;
  // A zone in an IPv6 literal goes out escaped, as URLs write it.
  if (const std::size_t pct = host.find('%'); pct != std::string::npos) host.insert(pct + 1, "25");
  const std::string target = concat(url.scheme, "://", host, support::requestTarget(url));
  const std::string proxy =
      environmentProxy().proxyFor(url.scheme, support::hostName(url), support::hostPort(url));

  CURL* easy = static_cast<CURL*>(takeHandle());
  if (easy == nullptr) return fail("cannot create a transfer");
  struct Release {
    CurlTransport* self;
    CURL* easy;
    ~Release() { self->returnHandle(easy); }
  } release{this, easy};

  Transfer t;
  t.request = &request;
  t.tls = url.scheme == "https";
  t.easy = easy;
  char errorText[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next != nullptr) {
      (void)headerList.release();
      headerList.reset(next);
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
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList ? headerList.get() : share_->expectNothing);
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
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

  // What comes back.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK || (t.truncated && code == CURLE_WRITE_ERROR)) return std::move(t.response);

  std::string cause;
  if (t.canceled) {
    cause = "context canceled";
  } else if (t.handshakeTimedOut) {
    cause = "TLS handshake timeout";
  } else if (t.callbackFailure != nullptr) {
    cause = concat("reading the response: ", t.callbackFailure);
  } else if (t.tooLarge) {
    cause =
        concat("response body larger than ", std::to_string(request.maxResponseBytes), " bytes");
  } else if (code == CURLE_OPERATION_TIMEDOUT && request.timeout.count() > 0 &&
             Clock::now() - t.start >= request.timeout - kTimerSlack) {
    cause = concat("fetch timed out after ", durationText(request.timeout));
  } else if (t.headerBytes > kMaxHeaderBytes) {
    cause = "response header fields too large";
  } else if (errorText[0] != '\0') {
    cause = errorText;
  } else {
    cause = curl_easy_strerror(code);
  }
  if (t.headersDone && t.response.status >= 200) {
    t.response.bodyError = std::move(cause);
    return std::move(t.response);
  }
  return fail(std::move(cause));
}

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport =
      std::make_shared<CurlTransport>(CurlSettings{});
  return transport;
}

}  // namespace morvane::client
