/*
 * Serves scripted HTTP/1.1 replies over real sockets, misbehaving on request. One thread runs the
 * io_context: acceptLoop() spawns a session() per connection, which does the TLS handshake if
 * there is one and then loops in serve(), reading a request, getting a Reply from dispatch() and
 * either writing it or acting out its fault. The test's threads reach the handlers, the request
 * log and the connection counts through one mutex. The constructor has the socket listening before
 * the thread starts, so clients can connect as soon as it returns.
 */
#include "testing/fake_issuer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace morvane::testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
// Hands the error back as a value next to the result. Operations awaited with plain use_awaitable
// throw instead, which leaves serve() and ends the connection in session()'s catch.
constexpr auto awaitResult = asio::as_tuple(asio::use_awaitable);

Reply notFound() {
  Reply reply;
  reply.status = 404;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = "not found\n";
  return reply;
}

template <class Body>
void setHead(http::response<Body>& res, const Reply& reply, unsigned version) {
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));  // Beast throws above 999
  if (!reply.reason.empty()) res.reason(reply.reason);
  // insert() adds without replacing, so a header listed twice, such as Set-Cookie, goes out twice.
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
}

// Beast (1.81) ends an empty chunked body with two last-chunks, which breaks keep-alive, so the
// framing is done here: several chunks, so that clients have to reassemble.
std::string chunked(std::string_view body) {
  constexpr std::size_t piece = 8192;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    // Two hex digits for each byte of a size_t hold the largest value. to_chars() writes no
    // terminator, hence the append up to its end pointer.
    char size[sizeof(std::size_t) * 2];
    const auto end = std::to_chars(size, size + sizeof size, part.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// After a "Connection: close" reply: let the client see a clean end of stream.
asio::awaitable<void> finish(PlainStream& stream) {
  beast::error_code ignored;
  // Closes the sending side only. An error means the peer has already gone, which is no concern
  // here.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> finish(TLSStream& stream) {
  // The peer may never answer our close_notify; don't wait for it long.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(awaitResult);
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

struct FakeIssuer::Impl {
  // The TLS context must outlive the streams still parked in the io_context when it is
  // destroyed, and the acceptor must go before the io_context: keep this order.
  std::optional<asio::ssl::context> tls;
  // Only one thread runs this context, so sessions take turns at their co_awaits and need no
  // strand.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;

  // Guards the handlers, the fallback, the log and both counters. The members tls and port are set
  // before the server thread starts and not changed afterwards, so they are read without it.
  mutable std::mutex mutex;
  std::map<std::string, Handler, std::less<>> handlers;
  Handler fallback;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;
  std::size_t ended = 0;

  std::thread thread;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(awaitResult);
      // Ends the loop once the acceptor is cancelled or closed. Another error, such as a client
      // that left before it was accepted, costs just that one attempt.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Head and body go out in separate writes; without this, Nagle plus delayed ACKs would add
      // 40 ms to every reply.
      socket.set_option(tcp::no_delay(true), ec);
      std::size_t connection;
      {
        std::lock_guard lock(mutex);
        // Incremented before use, so the first connection is number 1.
        connection = ++accepted;
      }
      asio::co_spawn(io, session(std::move(socket), connection), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
    try {
      if (tls) {
        TLSStream stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, awaitResult);
        // After a failed handshake nothing is served, but the connection still counts as accepted
        // and then as ended.
        if (!ec) co_await serve(stream, connection);
      } else {
        PlainStream stream(std::move(socket));
        co_await serve(stream, connection);
      }
    } catch (const std::exception&) {
      // A broken peer or an unusable Reply only costs this connection.
    }
    // Not reached by a session abandoned when the server stops: nothing counts then.
    std::lock_guard lock(mutex);
    // The stream went out of scope above, so the socket is closed before the connection counts as
    // ended.
    ++ended;
  }

  Reply dispatch(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a request shows up in requests() even if its handler
      // throws or its reply is a fault.
      recorded.push_back(request);
      // A target without a path, as in a proxy or CONNECT request, goes straight to the fallback.
      auto it = request.path.empty() ? handlers.end() : handlers.find(request.path);
      // Copied so that it runs without the lock: a handler may call on() or requests() without
      // deadlock, and replacing it meanwhile doesn't destroy the one running.
      handler = it != handlers.end() ? it->second : fallback;
    }
    if (!handler) return notFound();
    try {
      return handler(request);
    } catch (const std::exception& e) {
      Reply reply;
      reply.status = 500;
      reply.body = e.what();
      return reply;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    // Outlives the single request: bytes read past the end of one message are the start of the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser takes one message, so each round needs a new one. Input over the limits fails the
      // read and is answered with 400 below.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(1024 * 1024);
      auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, awaitResult);
      if (ec == http::error::end_of_stream) co_return;
      if (ec) {
        // Errors in Beast's HTTP category mean that the message itself was bad, so the client gets
        // a 400. Socket and TLS errors just end the session. Neither kind reaches dispatch(), so
        // such requests aren't recorded.
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
          http::response<http::string_body> bad{http::status::bad_request, 11, "bad request\n"};
          bad.set(http::field::connection, "close");
          bad.prepare_payload();
          co_await http::async_write(stream, bad, awaitResult);
        }
        co_return;
      }

      const auto& req = parser.get();
      RecordedRequest request;
      request.method = req.method_string();
      request.target = req.target();
      if (request.target.starts_with('/')) {
        // "/token?x=1" gives "/token"; without a '?' find() returns npos and the whole target is
        // taken.
        request.path = request.target.substr(0, request.target.find('?'));
      }
      for (const auto& field : req)
        request.headers.emplace_back(field.name_string(), field.value());
      request.body = req.body();
      request.connection = connection;
      Reply reply = dispatch(request);
      // A timer lets the other sessions run on, whereas a handler that blocks holds up every
      // connection. The delay comes before faults too.
      if (reply.delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
        co_await wait.async_wait(awaitResult);
      }

      switch (reply.fault) {
        case Reply::Fault::hangUp:
          co_return;  // the stream's destructor closes the socket
        case Reply::Fault::neverAnswer: {
          // Swallow whatever else arrives so the client never blocks on writing; ends when the
          // client leaves or the server is destroyed.
          char sink[4096];
          for (;;) {
            // Reads below any TLS layer, since the bytes are thrown away and needn't be decrypted.
            auto [readEC, n] = co_await beast::get_lowest_layer(stream).async_read_some(
                asio::buffer(sink), awaitResult);
            if (readEC) co_return;
          }
        }
        case Reply::Fault::resetMidBody: {
          const std::size_t sent = reply.body.size() / 2;
          http::response<http::empty_body> head;
          setHead(head, reply, req.version());
          // The announced length has to exceed what is sent. A 5-byte body announces 5 and sends
          // 2; an empty one announces 1 and sends 0, so it is cut short as well.
          head.content_length(std::max(reply.body.size(), sent + 1));
          co_await http::async_write(stream, head, asio::use_awaitable);
          co_await asio::async_write(stream, asio::buffer(reply.body.data(), sent),
                                     asio::use_awaitable);
          // Zero linger turns the close into a reset instead of an orderly end of stream.
          beast::get_lowest_layer(stream).socket().set_option(tcp::socket::linger(true, 0));
          co_return;
        }
        case Reply::Fault::drip: {
          http::response<http::empty_body> head;
          setHead(head, reply, req.version());
          head.content_length(reply.body.size());
          co_await http::async_write(stream, head, asio::use_awaitable);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (const char& byte : reply.body) {
            // The pause comes before each byte, the first included: 10 bytes at 50 ms take about
            // half a second.
            pause.expires_after(reply.interval);
            co_await pause.async_wait(awaitResult);
            auto [writeEC, n] =
                co_await asio::async_write(stream, asio::buffer(&byte, 1), awaitResult);
            if (writeEC) co_return;
          }
          // Continues the outer loop: the body is complete, so the connection can take another
          // request.
          continue;
        }
        case Reply::Fault::endless: {
          http::response<http::empty_body> head;
          setHead(head, reply, req.version());
          head.chunked(true);
          http::response_serializer<http::empty_body> serializer(head);
          // Writes the header alone. Writing the whole message would add the last-chunk of an
          // empty body and so end the reply.
          co_await http::async_write_header(stream, serializer, asio::use_awaitable);
          const std::string unit = reply.body.empty() ? std::string(16384, 'x') : reply.body;
          char size[sizeof(std::size_t) * 2];
          const auto sizeEnd = std::to_chars(size, size + sizeof size, unit.size(), 16).ptr;
          const std::string piece = std::string(size, sizeEnd) + "\r\n" + unit + "\r\n";
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (;;) {
            if (reply.interval.count() > 0) {
              pause.expires_after(reply.interval);
              co_await pause.async_wait(awaitResult);
            }
            auto [writeEC, n] =
                co_await asio::async_write(stream, asio::buffer(piece), awaitResult);
            if (writeEC) co_return;
          }
        }
        case Reply::Fault::none:
          break;
      }

      http::response<http::empty_body> head;
      setHead(head, reply, req.version());
      if (reply.chunked) {
        head.chunked(true);
      } else if (reply.repeat > 1) {
        // 1024 bytes with a repeat of 3 announce 3072, while just one copy is held in memory. The
        // chunked branch comes first, so repeat has no effect there.
        head.content_length(reply.body.size() * reply.repeat);
        http::response_serializer<http::empty_body> serializer(head);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        for (std::size_t i = 0; i < reply.repeat; ++i) {
          auto [writeEC, n] =
              co_await asio::async_write(stream, asio::buffer(reply.body), awaitResult);
          if (writeEC) co_return;
        }
        continue;
      } else if (head.find(http::field::content_length) == head.end()) {
        head.content_length(reply.body.size());
      }
      // Either side can end the connection: the reply by its flag, or the request by "Connection:
      // close" or by being HTTP/1.0 without keep-alive.
      const bool closing = reply.close || !req.keep_alive();
      if (reply.close) {
        head.set(http::field::connection, "close");
      } else {
        head.keep_alive(req.keep_alive());
      }
      http::response_serializer<http::empty_body> serializer(head);
      co_await http::async_write_header(stream, serializer, asio::use_awaitable);
      const std::string body = reply.chunked ? chunked(reply.body) : std::move(reply.body);
      co_await asio::async_write(stream, asio::buffer(body), asio::use_awaitable);
      if (closing) {
        co_await finish(stream);
        co_return;
      }
    }
  }
};

FakeIssuer::FakeIssuer() : FakeIssuer(Options{}) {}

FakeIssuer::FakeIssuer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    if (options.pki == nullptr) throw std::invalid_argument("FakeIssuer: TLS needs a TestPki");
    auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(options.pki->serverCertPEM));
    ctx.use_private_key(asio::buffer(options.pki->serverKeyPEM), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  impl_->acceptor.open(endpoint.protocol());
  // A port given is one another listener just left.
  if (options.port != 0) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket, because with port 0 the system picks the number at bind().
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before run() is called, which would return at once if it had no work. The thread comes
  // last, so a throw from an earlier step leaves no running thread behind.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping the io_context abandons every connection, parked ones included; their coroutine
// frames, sockets and all, are freed when the io_context is destroyed with impl_.
FakeIssuer::~FakeIssuer() {
  impl_->io.stop();
  // The thread uses *impl_ until run() returns, so it has to be joined before impl_ is destroyed.
  impl_->thread.join();
}

std::string FakeIssuer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

unsigned short FakeIssuer::port() const {
  return impl_->port;
}

void FakeIssuer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers.insert_or_assign(std::move(path), std::move(handler));
}

void FakeIssuer::onAny(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::size_t FakeIssuer::connectionsOpen() const {
  std::lock_guard lock(impl_->mutex);
  // Both counters are read under one lock, so ended can't overtake accepted. A client's close
  // shows only after its session has noticed it, so a test may have to wait for the number to
  // fall.
  return impl_->accepted - impl_->ended;
}

std::vector<RecordedRequest> FakeIssuer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeIssuer::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace morvane::testing_support
