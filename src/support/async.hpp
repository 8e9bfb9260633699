#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <stop_token>
#include <utility>

namespace morvane::support {

namespace asio = boost::asio;

// Work that may wait for the network, run as a coroutine on an event loop.
template <class T>
using Task = asio::awaitable<T>;

// A one-shot wake for one waiting coroutine: notify() may come before or
// after the wait, from any thread; a stop token given to wait() ends the wait
// early. Every wait on the event loop for another party is one of these.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes the waiter, now or when it comes; later calls change nothing.
  void notify() noexcept { (void)channel_.try_send(boost::system::error_code()); }

  // True once notified; false when `stop` (which must outlive the wait)
  // fired first.
  Task<bool> wait(const std::stop_token& stop = {}) {
    auto leave = [this]() noexcept { (void)channel_.try_send(asio::error::operation_aborted); };
    std::stop_callback<decltype(leave)> onStop(stop, leave);
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // The wait as an asynchronous operation, to race another one in a
  // parallel group (which cancels it when the other ends first).
  template <class Token>
  auto asyncWait(Token&& token) {
    return channel_.async_receive(std::forward<Token>(token));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// How an event loop stands among the loops of one server, as a service of
// the loop: `peers` loops share the program's connections to the issuer
// evenly, and the exchanges of coroutines on a loop that keeps no
// connections of its own (one for heavy work) run on `exchanges` instead.
// A loop without it stands alone.
class LoopPlace final : public asio::execution_context::service {
 public:
  using key_type = LoopPlace;
  static inline asio::execution_context::id id;

  explicit LoopPlace(asio::execution_context& owner, std::size_t peers = 1,
                     asio::io_context* exchanges = nullptr)
      : service(owner), peers(peers), exchanges(exchanges) {}

  const std::size_t peers;
  asio::io_context* const exchanges;  // nullptr: the loop itself

  // The place of `loop`: its own, or standing alone.
  static std::pair<std::size_t, asio::io_context*> of(asio::execution_context& loop) {
    if (!asio::has_service<LoopPlace>(loop)) return {1, nullptr};
    const LoopPlace& place = asio::use_service<LoopPlace>(loop);
    return {place.peers, place.exchanges};
  }

 private:
  void shutdown() override {}
};

// Runs `task` on `io` until it is done, on the calling thread, and returns its
// result; for start-up and tests, before or beside the serving threads. `io`
// must not be running elsewhere. Work the task left behind (an idle
// connection's watch) stays queued for the next run.
template <class T>
T runToEnd(asio::io_context& io, Task<T> task) {
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runToEnd(asio::io_context& io, Task<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane::support
