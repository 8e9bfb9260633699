#include "server/session.hpp"

#include <poll.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>
#include <stop_token>

#include "server/http.hpp"
#include "server/request_reader.hpp"

namespace morvane::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using support::concat;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bytes of pipelined requests held while a handler runs; past this the
// session stops reading until the handler is done.
constexpr std::size_t kMaxPipelined = 64 << 10;
// What a connection keeps of its last reply head for the next one.
constexpr std::size_t kKeptHeadBytes = 4 << 10;
// A handler reading a form body larger than this takes a turn (see Turns).
constexpr std::size_t kInlineFormBytes = 64 << 10;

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

// One connection: its requests read, handled and answered in turn, on the
// connection's loop. Pipelined requests wait in the buffer meanwhile.
template <class Stream>
class Session {
 public:
  Session(Stream& stream, bool https, const RouteTable& routes, SessionShared& shared)
      : stream_(stream),
        https_(https),
        routes_(routes),
        shared_(shared),
        limits_(shared.limits),
        // Bounded: a header block, the pipelined bytes held while a handler
        // runs, and one read. Whatever else would need more (a chunked body's
        // endless trailer) ends the connection instead of growing it.
        buffer_(limits_.maxHeaderBytes + kMaxPipelined + (64 << 10)) {
    shared_.quiet.touch();
  }
  ~Session() {
    shared_.quiet.touch();
    shared_.budget.settle(charged_, 0);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();

 private:
  using Outcome = RequestRead::Outcome;

  asio::awaitable<Outcome> read(RequestReader& reader);
  asio::awaitable<bool> handle(Request& request, Reply& reply);
  asio::awaitable<bool> runBeside(const AsyncHandler& handler, Request& request, Reply& reply,
                                  bool heavy);
  asio::awaitable<bool> write(Reply& reply, unsigned version, bool keepAlive, bool head);
  asio::awaitable<void> close();

  std::string_view unread() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  // Whether the browser has closed its side of the connection.
  bool peerLeft() {
    pollfd p{.fd = socket_.socket().native_handle(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Charges the buffer's size against the server's budget; false when spent.
  bool settle() noexcept { return shared_.budget.settle(charged_, buffer_.capacity()); }

  Stream& stream_;
  beast::lowest_layer_type<Stream>& socket_ = beast::get_lowest_layer(stream_);
  bool https_;
  const RouteTable& routes_;
  SessionShared& shared_;
  const ServerLimits& limits_;
  beast::flat_buffer buffer_;
  std::string head_;         // the reply head being written
  std::size_t charged_ = 0;  // of buffer_'s bytes, against shared_.budget
  bool fresh_ = true;
};

template <class Stream>
asio::awaitable<void> Session<Stream>::run() {
  Request request;  // reused by every request of the connection
  for (;;) {
    // Between requests the connection holds no more than an ordinary one
    // needs. (A buffer still holding pipelined requests is left alone: they
    // are read next, and moving them on every request would churn memory.)
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptRequestBytes) {
      buffer_.shrink_to_fit();
      settle();
    }
    RequestReader reader(request, limits_);
    const Outcome outcome = co_await read(reader);
    shared_.quiet.touch();
    if (outcome == Outcome::dropped) co_return;  // the browser left, or broke a bound or its body
    Reply reply;
    if (outcome != Outcome::complete) {  // answered 400, 431 or 503, then the connection closes
      refusalReply(reply, outcome);
      co_await write(reply, reader.version(), false, false);
      co_return;
    }
    request.tls = https_;
    if (!co_await handle(request, reply)) co_return;  // the browser left while it waited
    bool keepAlive = reader.keepAlive();
    // A browser that does not read holds its reply for the write bound: past
    // the replies' budget, a large one goes as a short refusal instead.
    ReplyCharge charge(shared_.replies);
    if (!charge.take(reply.bodyView().size())) {
      reply = Reply{};
      errorReply(reply, 503, "503 Service Unavailable: the server holds too many replies at once");
      keepAlive = false;
    }
    const bool written =
        co_await write(reply, reader.version(), keepAlive, request.method == "HEAD");
    shared_.quiet.touch();
    if (!written) co_return;
    if (!keepAlive) {
      co_await close();
      co_return;
    }
  }
}

// Reads the next request: its header block within the header bound (the idle
// bound while the connection waits between requests), then its body within
// the body bound.
template <class Stream>
asio::awaitable<RequestRead::Outcome> Session<Stream>::read(RequestReader& reader) {
  // Between requests the idle bound holds until the next one's first byte,
  // from which its header block has the header bound, as on a fresh connection.
  bool idle = !fresh_ && buffer_.size() == 0;
  socket_.expires_after(idle ? limits_.idleTimeout : limits_.headerTimeout);
  fresh_ = false;
  bool bodyTimed = false;
  for (;;) {
    if (buffer_.size() > 0) buffer_.consume(reader.read(unread()));
    if (reader.outcome() != Outcome::incomplete) break;
    if (reader.readingBody() && !bodyTimed) {
      socket_.expires_after(limits_.bodyTimeout);
      bodyTimed = true;
    }
    // What the buffer has room for, up to 64 KiB, as Beast's own reads take.
    const std::size_t room = beast::read_size(buffer_, 65536);
    if (room == 0) {
      reader.overflow();
      break;
    }
    const auto space = buffer_.prepare(room);
    if (!settle()) {
      reader.overloaded();
      break;
    }
    const auto [error, n] = co_await stream_.async_read_some(space, kUseTuple);
    buffer_.commit(n);
    if (error) co_return Outcome::dropped;  // the browser left, or the bound ran out
    if (idle && n > 0) {
      socket_.expires_after(limits_.headerTimeout);
      idle = false;
    }
  }
  socket_.expires_never();
  co_return reader.outcome();
}

// Answers a whole request: refused (another site's POST), redirected, not
// found, or by its route's handler. False when the browser left meanwhile.
template <class Stream>
asio::awaitable<bool> Session<Stream>::handle(Request& request, Reply& reply) {
  const RouteTable::Match match = routes_.match(request.path, request.rawQuery);
  if (const std::string refusal = crossSiteRefusal(request); !refusal.empty()) {
    errorReply(reply, 403, refusal);
  } else if (!match.redirect.empty()) {
    redirectReply(reply, request, match.redirect, 301);
  } else if (match.route == nullptr) {
    errorReply(reply, 404, "404 page not found");
  } else {
    const bool heavy = request.body.size() > kInlineFormBytes;
    if (heavy) {
      co_await shared_.heavyTurns.take();
      // A browser that left while it waited gets no work done for it.
      if (peerLeft()) {
        shared_.heavyTurns.give();
        co_return false;
      }
    }
    // The turn goes back when the handler is done with the form, or done.
    struct GiveBack {
      Turns* turns;
      Request& request;
      void now() {
        if (turns != nullptr) std::exchange(turns, nullptr)->give();
      }
      ~GiveBack() {
        request.whenDoneWithForm(nullptr);
        now();
      }
    } giveBack{heavy ? &shared_.heavyTurns : nullptr, request};
    if (heavy) request.whenDoneWithForm([&giveBack] { giveBack.now(); });
    if (!match.route->handler)
      co_return co_await runBeside(match.route->asyncHandler, request, reply, heavy);
    if (heavy) {
      co_await asio::co_spawn(
          shared_.heavyLoop->get_executor(),
          [&]() -> asio::awaitable<void> {
            runHandler(match.route->handler, reply, request);
            co_return;
          },
          asio::use_awaitable);
    } else {
      runHandler(match.route->handler, reply, request);
    }
  }
  co_return true;
}

// Runs a handler that may wait (for the issuer) beside the session, which
// keeps reading, so a browser that leaves stops it. Both run on the
// connection's loop, or the handler of a large form on the heavy loop;
// either way it ends on the connection's. False when the browser left.
template <class Stream>
asio::awaitable<bool> Session<Stream>::runBeside(const AsyncHandler& handler, Request& request,
                                                 Reply& reply, bool heavy) {
  auto executor = co_await asio::this_coro::executor;
  std::stop_source stop;
  request.stop = stop.get_token();
  support::Signal done(executor);
  bool finished = false;
  bool disconnected = false;
  auto ended = asio::bind_executor(executor, [&](std::exception_ptr failure) {
    if (failure) internalError(reply);
    finished = true;
    done.notify();
  });
  if (heavy) {
    asio::co_spawn(asio::make_strand(*shared_.heavyLoop), handler(reply, request),
                   std::move(ended));
  } else {
    asio::co_spawn(executor, handler(reply, request), std::move(ended));
  }
  while (!finished) {
    if (!disconnected && buffer_.size() < kMaxPipelined) {
      // Both outcomes are kept: a read that completes just as the handler
      // finishes has taken its bytes off the socket, and they are the next
      // requests. The read is initiated through a handler because Beast's
      // TLS stream does not take asio::deferred as a completion token.
      auto [order, waitError, readError, n] =
          co_await asio::experimental::make_parallel_group(
              done.asyncWait(asio::deferred),
              asio::async_initiate<const asio::deferred_t,
                                   void(boost::system::error_code, std::size_t)>(
                  [this](auto handler) {
                    stream_.async_read_some(buffer_.prepare(4096), std::move(handler));
                  },
                  asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)waitError;
      buffer_.commit(n);
      (void)settle();  // pipelined bytes are bounded on their own
      if (readError && readError != asio::error::operation_aborted) {
        disconnected = true;
        stop.request_stop();
      }
    } else {
      (void)co_await done.wait();
    }
  }
  co_return !disconnected;
}

// Writes the reply; false when it could not be written whole in time.
template <class Stream>
asio::awaitable<bool> Session<Stream>::write(Reply& reply, unsigned version, bool keepAlive,
                                             bool head) {
  // Whatever a handler put in it, a reply that would break the header
  // block, or contradict what the writer sets, goes out as a 500 saying why.
  if (const std::string fault = replyFault(reply); !fault.empty()) {
    reply = Reply{};
    errorReply(reply, 500, concat("500 Internal Server Error: ", fault));
  }
  const std::string_view body = reply.bodyView();
  socket_.expires_after(limits_.writeTimeout);
  // Once the connection's buffer has grown, a head costs no allocation.
  head_.clear();
  appendReplyHead(head_, reply, version, keepAlive, httpDate(), body.size());
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), asio::buffer(body.data(), head ? 0 : body.size())};
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kUseTuple);
  (void)n;
  if (head_.capacity() > kKeptHeadBytes) std::string().swap(head_);
  co_return !ec;
}

// Ends a connection that does not go on: TLS's close_notify within the write
// bound, or the end of the TCP stream.
template <class Stream>
asio::awaitable<void> Session<Stream>::close() {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    socket_.expires_after(limits_.writeTimeout);
    co_await stream_.async_shutdown(kUseTuple);
  } else {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, bool https, const RouteTable& routes,
                            SessionShared& shared) {
  Session session(stream, https, routes, shared);
  co_await session.run();
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, asio::ssl::context* tls,
                                      const RouteTable& routes, SessionShared& shared) {
  if (tls == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream, false, routes, shared);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(shared.limits.headerTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) co_return;
  co_await serve(stream, true, routes, shared);
}

}  // namespace morvane::server
