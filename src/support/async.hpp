#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace morvane::support {

namespace asio = boost::asio;

// Work that may wait for the network, run as a coroutine on an event loop.
template <class T>
using Task = asio::awaitable<T>;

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
