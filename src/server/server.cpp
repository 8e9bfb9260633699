#include "server/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "server/budgets.hpp"
#include "server/listener.hpp"
#include "server/session.hpp"
#include "server/tls_context.hpp"

// The server's event loops and threads: connections accepted (with a pause
// when the process runs out of descriptors), spread over the loops, and
// served by sessions (session.cpp) that share the budgets (budgets.hpp).

namespace morvane::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using support::concat;
using support::Result;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// How often the server looks whether it has fallen quiet (see IdleTrim).
constexpr auto kQuietLook = std::chrono::seconds(2);

// A timer due within seconds on every loop. A loop re-arms the kernel's timer
// (a system call) whenever a timer it is given is due before all the others;
// with this one pending, the connections' own bounds (30 s and more) never
// are. The first loop has the quiet watch instead.
asio::awaitable<void> tick(std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    if (auto [ec] = co_await timer.async_wait(kUseTuple); ec) co_return;
  }
}

unsigned ioThreadsFor(const ServerLimits& limits) {
  return limits.ioThreads != 0 ? limits.ioThreads
                               : std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<asio::io_context>> makeLoops(unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

struct Server::Impl {
  RouteTable routes;
  SessionShared shared;
  // Handlers of large forms, with one thread fewer than the loops (see
  // Turns). It outlives the loops, which may still hand it their ends as
  // they go.
  const unsigned heavyThreads;
  asio::io_context heavy;
  // One event loop per I/O thread. A connection lives on one, its handlers'
  // exchanges with the issuer too, so serving a login hands no work from
  // thread to thread. The first loop also holds the listening socket.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context& io;
  tcp::acceptor acceptor{io};
  std::size_t nextLoop = 0;
  std::optional<asio::ssl::context> tls;
  std::optional<support::Error> failure;
  std::mutex failureMutex;

  Impl(RouteTable r, ServerLimits l)
      : routes(std::move(r)),
        shared(l),
        heavyThreads(std::max(1u, ioThreadsFor(l) - 1)),
        heavy(static_cast<int>(heavyThreads)),
        loops(makeLoops(ioThreadsFor(l))),
        io(*loops.front()) {
    shared.heavyLoop = &heavy;
    shared.heavyTurns.open(heavyThreads);
    for (auto& loop : loops) asio::make_service<support::LoopPlace>(*loop, loops.size(), nullptr);
    // The heavy loop keeps no connections to the issuer: its handlers' go
    // through the first loop.
    asio::make_service<support::LoopPlace>(heavy, loops.size(), &io);
  }

  void stopAll() {
    for (auto& loop : loops) loop->stop();
    heavy.stop();
  }

  void fail(support::Error e) {
    {
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::move(e);
    }
    stopAll();
  }

  asio::awaitable<void> acceptLoop();
};

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    // A loop has one thread: its connections need no strand of their own.
    asio::io_context& loop = *loops[nextLoop++ % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop, kUseTuple);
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
    asio::co_spawn(executor,
                   serveConnection(std::move(socket), tls ? &*tls : nullptr, routes, shared),
                   [](std::exception_ptr) {});
  }
}

Server::Server(RouteTable routes, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

Server::~Server() {
  impl_->stopAll();
}

Result<void> Server::listen(std::string_view address, bool https) {
  return listenAt(impl_->acceptor, address, https);
}

Result<void> Server::loadCertificate(const std::string& certFile, const std::string& keyFile) {
  auto context = loadTLSContext(certFile, keyFile);
  if (!context) return std::unexpected(context.error());
  impl_->tls.emplace(std::move(*context));
  return {};
}

support::Error Server::serve() {
  Impl& impl = *impl_;
  asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
  asio::co_spawn(impl.io, impl.shared.quiet.watch(kQuietLook), asio::detached);
  for (std::size_t i = 1; i < impl.loops.size(); ++i)
    asio::co_spawn(*impl.loops[i], tick(kQuietLook), asio::detached);
  // Every loop runs until the server stops, with or without connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& loop : impl.loops) keep.push_back(asio::make_work_guard(*loop));
  keep.push_back(asio::make_work_guard(impl.heavy));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl.loops.size(); ++i)
    threads.emplace_back([loop = impl.loops[i].get()] { loop->run(); });
  for (unsigned i = 0; i < impl.heavyThreads; ++i)
    threads.emplace_back([&impl] { impl.heavy.run(); });
  impl.io.run();
  impl.stopAll();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl.failureMutex);
  return impl.failure ? *impl.failure : support::Error("http: Server closed");
}

void Server::stop() {
  impl_->stopAll();
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace morvane::server
