#pragma once

#include <boost/asio/io_context.hpp>

#include "support/async.hpp"

namespace morvane::testing_support {

// The event loop a test thread's own exchanges run on; it keeps its idle
// connections between calls, as a server's loop does.
inline boost::asio::io_context& testLoop() {
  thread_local boost::asio::io_context loop;
  return loop;
}

// Runs a task on the calling thread's loop to its end.
template <class T>
T awaitTask(support::Task<T> task) {
  return support::runToEnd(testLoop(), std::move(task));
}

}  // namespace morvane::testing_support
