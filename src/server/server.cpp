#include "server/server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/file.hpp"
#include "support/url.hpp"

namespace morvane::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using support::concat;
using support::fail;
using support::Result;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of pipelined requests held while a handler runs; past this the
// session stops reading until the handler is done.
constexpr std::size_t kMaxPipelined = 64 << 10;

// "Wed, 16 Dec 2026 02:29:20 GMT", formatted once per second and thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, length};
}

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A request parser that writes straight into a Request the session reuses
// for every request of its connection, so a keep-alive connection settles
// into allocating nothing for the request line and the header fields. (Beast's
// own field container also refuses values past 64 KiB with an exception.)
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::size_t maxFields)
      : request_(request), maxFields_(maxFields) {}
  unsigned version = 11;
  bool keepBody = false;

  // Drops the fields a longer earlier request left behind.
  void finishHeader() { request_.headers.resize(fields_); }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // A chunked body's trailer fields are not the request's header fields.
    if (headerDone_) return;
    // Each field costs two texts of its own: a header block of tiny fields
    // would cost many times its bytes.
    if (fields_ == maxFields_) {
      ec = http::error::header_limit;
      return;
    }
    if (field == http::field::transfer_encoding) transferEncoding_ = true;
    support::NameValuePairs& fields = request_.headers;
    if (fields_ < fields.size()) {
      fields[fields_].first.assign(name.data(), name.size());
      fields[fields_].second.assign(value.data(), value.size());
    } else {
      fields.emplace_back(std::string(name.data(), name.size()),
                          std::string(value.data(), value.size()));
    }
    ++fields_;
  }
  void on_header_impl(beast::error_code& ec) override {
    // Beast frames a request whose Transfer-Encoding does not end in "chunked"
    // by its Content-Length, or as bodiless: a front end that goes by the
    // Transfer-Encoding would see other requests in the same bytes. Such a
    // request has no reliable length at all.
    if (transferEncoding_ && !chunked()) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    headerDone_ = true;
    finishHeader();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    declaredLength_ = length ? static_cast<std::size_t>(*length) : 0;
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    if (keepBody) keep(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    if (keepBody) keep(data);
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  // The body grows as its bytes come, never past its declared length: a
  // length announced but never sent costs nothing, and a body sent whole
  // ends in an allocation of its own size. Growing fourfold towards a
  // declared length leaves few earlier buffers behind on the way.
  void keep(beast::string_view data) {
    std::string& body = request_.body;
    const std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) {
      const bool declared = declaredLength_ >= needed;
      std::size_t grown = std::max(needed, (declared ? 4 : 2) * body.capacity());
      if (declared) grown = std::min(grown, declaredLength_);
      body.reserve(grown);
    }
    body.append(data.data(), data.size());
  }

  Request& request_;
  std::size_t maxFields_;
  std::size_t fields_ = 0;
  std::size_t declaredLength_ = 0;
  bool transferEncoding_ = false;
  bool headerDone_ = false;
};

// The answer to a header block that could not be read: 431 past the limit,
// 400 for a malformed one, 0 when the browser left or the connection timed out.
int headerErrorStatus(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

void headerErrorReply(Reply& reply, int status) {
  if (status == 431) {
    errorReply(reply, 431, "431 Request Header Fields Too Large");
  } else {
    errorReply(reply, 400, "400 Bad Request");
  }
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

}  // namespace

// Reading a large form takes time in proportion to it, on the I/O thread
// that runs its handler. Such handlers take turns, at most one fewer at once
// than there are I/O threads, so one thread is always left for everyone else;
// the others wait as coroutines, in order.
class Turns {
 public:
  void open(std::size_t n) { free_ = n; }

  asio::awaitable<void> take() {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0) {
        --free_;
        co_return;
      }
      wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
      waiting_.push_back(wake);
    }
    (void)co_await wake->async_receive(kUseTuple);
  }

  // The turn passes straight to the first waiter, if any.
  void give() {
    std::shared_ptr<Wake> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    (void)next->try_send(boost::system::error_code());
  }

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  std::size_t free_ = 1;
  std::deque<std::shared_ptr<Wake>> waiting_;
};

// A handler reading a form body larger than this takes a turn (see Turns).
constexpr std::size_t kInlineFormBytes = 64 << 10;

struct Server::Impl {
  RouteTable routes;
  Turns heavyTurns;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::optional<support::Error> failure;
  std::mutex failureMutex;

  Impl(RouteTable r, ServerLimits l) : routes(std::move(r)), limits(l) {}

  void fail(support::Error e) {
    {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::move(e);
    }
    io.stop();
  }

  asio::awaitable<void> acceptLoop();
  template <class Stream>
  asio::awaitable<void> session(Stream& stream, bool https);
  asio::awaitable<void> plainSession(tcp::socket socket);
  asio::awaitable<void> tlsSession(tcp::socket socket);
};

namespace {

// Completes a Request from its target; false when the target is unusable.
bool readTarget(Request& request) {
  std::string_view target = request.target;
  // In origin form "//x" is a path, not an authority: the slashes beyond the
  // first are set aside while the rest parses as a rooted path.
  std::size_t extraSlashes = 0;
  if (target.starts_with("//")) {
    extraSlashes = target.find_first_not_of('/');
    if (extraSlashes == std::string_view::npos) extraSlashes = target.size();
    --extraSlashes;
    target.remove_prefix(extraSlashes);
  }
  auto url = support::parseUrl(target);
  if (!url || target.empty() || (target[0] != '/' && url->scheme.empty())) return false;
  if (url->path.empty()) {
    request.path.assign("/");
  } else {
    request.path.assign(extraSlashes, '/').append(url->path);
  }
  request.rawQuery.assign(url->rawQuery);
  return true;
}

// A handler that throws (out of memory, say) answers 500 instead of taking
// the thread down with it.
void internalError(Reply& reply) {
  reply = Reply{};
  errorReply(reply, 500, "Internal server error");
}

void runHandler(const Handler& handler, Reply& reply, Request& request) {
  try {
    handler(reply, request);
  } catch (const std::exception&) {
    internalError(reply);
  }
}

asio::awaitable<void> waitFor(asio::steady_timer& timer) {
  co_await timer.async_wait(kUseTuple);
}

template <class Stream>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
    Stream& stream, beast::flat_buffer& buffer) {
  co_return co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
}

bool isFormMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What to do with a request body: keep it whole for the form-value rule, up to
// the form limit, or skip it up to the drain limit. A declared length past the
// limit is not read at all.
struct BodyPlan {
  bool formBody = false;
  std::size_t limit = 0;
  bool tooLarge = false;
};

BodyPlan planBody(const Request& request, boost::optional<std::uint64_t> length,
                  const ServerLimits& limits) {
  BodyPlan plan;
  const std::string mediaType = support::parseMediaType(request.header("Content-Type")).type;
  plan.formBody =
      isFormMethod(request.method) &&
      (mediaType == "application/x-www-form-urlencoded" || mediaType == "multipart/form-data");
  plan.limit = plan.formBody ? support::kMaxFormBody : limits.drainLimit;
  plan.tooLarge = length && *length > plan.limit;
  return plan;
}

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::session(Stream& stream, bool https) {
  auto& socketLayer = beast::get_lowest_layer(stream);
  // Bounded: a header block, the pipelined bytes held while a handler runs,
  // and one read. Whatever else would need more (a chunked body's endless
  // trailer) ends the connection instead of growing it.
  beast::flat_buffer buffer(limits.maxHeaderBytes + kMaxPipelined + (64 << 10));
  bool fresh = true;

  auto writeReply = [&](Reply& reply, unsigned version, bool keepAlive,
                        bool head) -> asio::awaitable<bool> {
    // Whatever a handler put in it, a reply that would break the header
    // block goes out as a 500 saying why.
    if (const std::string fault = replyFault(reply); !fault.empty()) {
      reply = Reply{};
      errorReply(reply, 500, concat("500 Internal Server Error: ", fault));
    }
    const std::string_view body = reply.bodyView();
    http::response<http::span_body<const char>> res;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    // A field may repeat (two Set-Cookie fields): each goes out as given.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.set(http::field::date, httpDate());
    res.content_length(body.size());
    res.keep_alive(keepAlive);
    if (!head) res.body() = boost::span<const char>(body.data(), body.size());
    socketLayer.expires_after(limits.writeTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
    (void)n;
    co_return !ec;
  };

  Request request;
  for (;;) {
    // Between requests the connection holds no more than an ordinary one
    // needs. (A buffer still holding pipelined requests is left alone: they
    // are read next, and moving them on every request would churn memory.)
    request.reset();
    if (buffer.size() == 0 && buffer.capacity() > kKeptRequestBytes) buffer.shrink_to_fit();
    RequestParser parser(request, limits.maxHeaderFields);
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(boost::none);
    socketLayer.expires_after(fresh || buffer.size() > 0 ? limits.headerTimeout
                                                         : limits.idleTimeout);
    auto [readError, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    (void)headerBytes;
    if (readError) {
      const int status = headerErrorStatus(readError);
      if (status == 0) co_return;  // the browser left, or the connection timed out
      Reply reply;
      headerErrorReply(reply, status);
      co_await writeReply(reply, 11, false, false);
      co_return;
    }
    fresh = false;

    request.tls = https;
    const unsigned version = parser.version;
    bool keepAlive = parser.keep_alive();
    if (!readTarget(request)) {
      Reply reply;
      errorReply(reply, 400, "400 Bad Request");
      co_await writeReply(reply, version, false, false);
      co_return;
    }

    // The body: read whole when the form-value rule reads it, skipped up to a
    // limit otherwise; a body too large to read ends the connection after the reply.
    if (!parser.is_done()) {
      const BodyPlan plan = planBody(request, parser.content_length(), limits);
      if (plan.tooLarge) {
        request.bodyTooLarge = plan.formBody;
        keepAlive = false;
      } else {
        parser.keepBody = plan.formBody;
        parser.body_limit(plan.limit);
        socketLayer.expires_after(limits.bodyTimeout);
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
        (void)bodyBytes;
        if (bodyError == http::error::body_limit) {
          request.bodyTooLarge = plan.formBody;
          keepAlive = false;
        } else if (bodyError) {
          co_return;
        }
      }
    }
    socketLayer.expires_never();

    Reply reply;
    const RouteTable::Match match = routes.match(request.path, request.rawQuery);
    if (const std::string refusal = crossSiteRefusal(request); !refusal.empty()) {
      errorReply(reply, 403, refusal);
    } else if (!match.redirect.empty()) {
      redirectReply(reply, request, match.redirect, 301);
    } else if (match.route == nullptr) {
      errorReply(reply, 404, "404 page not found");
    } else {
      const bool heavy = request.body.size() > kInlineFormBytes;
      if (heavy) co_await heavyTurns.take();
      struct GiveBack {
        Turns* turns;
        ~GiveBack() {
          if (turns != nullptr) turns->give();
        }
      } giveBack{heavy ? &heavyTurns : nullptr};
      if (match.route->handler) {
        runHandler(match.route->handler, reply, request);
      } else {
        // The handler may wait for the issuer: it runs beside this session,
        // which keeps reading, so a browser that leaves stops it. Both run on
        // the connection's strand.
        auto executor = co_await asio::this_coro::executor;
        std::stop_source stop;
        request.stop = stop.get_token();
        asio::steady_timer done(executor, asio::steady_timer::time_point::max());
        bool finished = false;
        bool disconnected = false;
        asio::co_spawn(executor, match.route->asyncHandler(reply, request),
                       [&](std::exception_ptr failure) {
                         if (failure) internalError(reply);
                         finished = true;
                         done.cancel();
                       });
        while (!finished) {
          if (!disconnected && buffer.size() < kMaxPipelined) {
            // Both outcomes are kept: a read that completes just as the handler
            // finishes has taken its bytes off the socket, and they are the
            // next requests.
            auto [order, waitFailure, readFailure, read] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, waitFor(done), asio::deferred),
                    asio::co_spawn(executor, readSome(stream, buffer), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)waitFailure;
            (void)readFailure;
            const auto [readError, n] = read;
            buffer.commit(n);
            if (readError && readError != asio::error::operation_aborted) {
              disconnected = true;
              stop.request_stop();
            }
          } else {
            co_await done.async_wait(kUseTuple);
          }
        }
        if (disconnected) co_return;
      }
    }

    if (!co_await writeReply(reply, version, keepAlive, request.method == "HEAD")) co_return;
    if (!keepAlive) {
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        socketLayer.expires_after(limits.writeTimeout);
        co_await stream.async_shutdown(kUseTuple);
      } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
  }
}

asio::awaitable<void> Server::Impl::plainSession(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  co_await session(stream, false);
}

asio::awaitable<void> Server::Impl::tlsSession(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(limits.headerTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) co_return;
  co_await session(stream, true);
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection that died in the backlog: wait a
      // moment and go on, as a busy server must.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      fail(support::Error(concat("accept tcp ", acceptor.local_endpoint().address().to_string(),
                                 ": ", errorText(ec))));
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // A session that fails in an unforeseen way (an allocation, say) ends
    // alone; the server goes on.
    auto ended = [](std::exception_ptr) {};
    if (tls) {
      asio::co_spawn(executor, tlsSession(std::move(socket)), ended);
    } else {
      asio::co_spawn(executor, plainSession(std::move(socket)), ended);
    }
  }
}

RequestRead readRequest(std::string_view bytes, Request& request, const ServerLimits& limits) {
  using Outcome = RequestRead::Outcome;
  RequestRead read;
  request.reset();
  RequestParser parser(request, limits.maxHeaderFields);
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(boost::none);
  beast::error_code ec;
  // Everything at hand at once, as a session's buffer holds it after its reads.
  auto put = [&] {
    const std::size_t n = parser.put(
        asio::const_buffer(bytes.data() + read.consumed, bytes.size() - read.consumed), ec);
    read.consumed += n;
    return n;
  };

  put();
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) return read;
  if (ec) {
    const int status = headerErrorStatus(ec);
    read.outcome = status == 431   ? Outcome::headerTooLarge
                   : status == 400 ? Outcome::badRequest
                                   : Outcome::dropped;
    return read;
  }
  read.keepAlive = parser.keep_alive();
  if (!readTarget(request)) {
    read.outcome = Outcome::badRequest;
    read.keepAlive = false;
    return read;
  }

  if (!parser.is_done()) {
    const BodyPlan plan = planBody(request, parser.content_length(), limits);
    if (plan.tooLarge) {
      request.bodyTooLarge = plan.formBody;
      read.keepAlive = false;
    } else {
      parser.keepBody = plan.formBody;
      parser.body_limit(plan.limit);
      parser.eager(true);
      while (!parser.is_done()) {
        const std::size_t n = put();
        if (ec == http::error::body_limit) {
          request.bodyTooLarge = plan.formBody;
          read.keepAlive = false;
          break;
        }
        if (ec == http::error::need_more || (!ec && n == 0)) return read;
        if (ec) {
          read.outcome = Outcome::dropped;
          read.keepAlive = false;
          return read;
        }
      }
    }
  }
  read.outcome = Outcome::complete;
  return read;
}

Server::Server(RouteTable routes, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

Server::~Server() {
  impl_->io.stop();
}

Result<void> Server::listen(std::string_view address, bool https) {
  const std::string where(address);
  auto failListen = [&](std::string_view cause) {
    return fail(concat("listen tcp ", where, ": ", cause));
  };
  std::string_view host;
  std::string_view port;
  if (address.empty()) {
    port = https ? "443" : "80";
  } else if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return failListen(concat("address ", where, ": missing ']' in address"));
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(concat("listen tcp: address ", where, ": missing port in address"));
    }
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return fail(concat("listen tcp: address ", where, ": missing port in address"));
    if (address.find(':') != colon)
      return fail(concat("listen tcp: address ", where, ": too many colons in address"));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }

  boost::system::error_code ec;
  tcp::resolver resolver(impl_->io);
  tcp::endpoint endpoint;
  if (host.empty()) {
    unsigned long number = 0;
    const bool numeric =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) number = std::stoul(std::string(port));
    if (!numeric || number > 65535) {
      auto found = resolver.resolve("", std::string(port), tcp::resolver::passive, ec);
      if (ec || found.empty()) return failListen(concat("address ", port, ": unknown port"));
      number = found.begin()->endpoint().port();
    }
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(number));
  } else {
    auto found = resolver.resolve(std::string(host), std::string(port), ec);
    if (ec || found.empty()) return failListen(errorText(ec));
    endpoint = found.begin()->endpoint();
  }

  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failListen(concat("socket: ", errorText(ec)));
  if (host.empty() && endpoint.protocol() == tcp::v6())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return failListen(concat("bind: ", errorText(ec)));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return failListen(concat("listen: ", errorText(ec)));
  }
  return {};
}

Result<void> Server::loadCertificate(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = support::readFile(certFile);
  if (!certPEM) return std::unexpected(certPEM.error());
  auto keyPEM = support::readFile(keyFile);
  if (!keyPEM) return std::unexpected(keyPEM.error());

  std::vector<X509*> chain;
  struct ChainGuard {
    std::vector<X509*>& certs;
    ~ChainGuard() {
      for (X509* c : certs) X509_free(c);
    }
  } chainGuard{chain};
  {
    BioPtr bio(BIO_new_mem_buf(certPEM->data(), static_cast<int>(certPEM->size())));
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
      chain.push_back(cert);
    ERR_clear_error();
  }
  if (chain.empty()) return fail("tls: failed to find any PEM data in certificate input");

  EVP_PKEY* key = nullptr;
  {
    BioPtr bio(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
  }
  if (key == nullptr) return fail("tls: failed to find any PEM data in key input");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyGuard(key, &EVP_PKEY_free);
  if (X509_check_private_key(chain.front(), key) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }

  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_use_certificate(ctx, chain.front()) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    ERR_clear_error();
    return fail("tls: cannot use the certificate and key");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i]);
  impl_->tls.emplace(std::move(context));
  return {};
}

support::Error Server::serve() {
  Impl& impl = *impl_;
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  const unsigned cores = impl.limits.ioThreads != 0
                             ? impl.limits.ioThreads
                             : std::max(1u, std::thread::hardware_concurrency());
  impl.heavyTurns.open(std::max(1u, cores - 1));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl.failureMutex);
  return impl.failure ? *impl.failure : support::Error("http: Server closed");
}

void Server::stop() {
  impl_->io.stop();
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace morvane::server
