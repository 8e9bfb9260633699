#pragma once

// What the connections of one server share: the turns of the handlers of
// large forms, the budgets of their buffers, and the watch that gives memory
// back once the server is quiet.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "server/limits.hpp"
#include "support/async.hpp"

namespace morvane::server {

// Reading a large form takes time in proportion to it. Such handlers run on
// threads of their own, away from the event loops that serve every other
// connection, and take turns, at most one fewer at once than there are I/O
// threads; the others wait as coroutines, in order.
class Turns {
 public:
  void open(std::size_t n) { free_ = n; }
  boost::asio::awaitable<void> take();
  // The turn passes straight to the first waiter, if any.
  void give();

 private:
  using Wake = support::Signal;
  std::mutex mutex_;
  std::size_t free_ = 1;
  std::deque<std::shared_ptr<Wake>> waiting_;
};

// After a burst the allocator keeps the pages it freed, scattered among its
// arenas, for good. Once the server has been quiet for a whole look (no
// connection or request came or ended), it hands them back, once per burst.
class IdleTrim {
 public:
  void touch() noexcept { events_.fetch_add(1, std::memory_order_relaxed); }
  boost::asio::awaitable<void> watch(std::chrono::milliseconds every);

 private:
  std::atomic<std::uint64_t> events_{0};
};

// What connections hold beyond a first allowance each (in their read buffers,
// in the replies they send), counted against one budget for the server.
class BufferBudget {
 public:
  BufferBudget(std::size_t bytes, std::size_t allowance)
      : limit_(static_cast<std::ptrdiff_t>(bytes)), allowance_(allowance) {}

  // Charges a buffer of `capacity` bytes, `charged` of which were charged
  // before; false when the budget is spent (the charge stands until the
  // connection settles again, at its end with 0).
  bool settle(std::size_t& charged, std::size_t capacity) noexcept {
    const std::size_t now = capacity > allowance_ ? capacity - allowance_ : 0;
    if (now == charged) return true;
    const auto delta = static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(charged);
    charged = now;
    return used_.fetch_add(delta, std::memory_order_relaxed) + delta <= limit_ || delta < 0;
  }

 private:
  const std::ptrdiff_t limit_;
  const std::size_t allowance_;
  std::atomic<std::ptrdiff_t> used_{0};
};

// A reply's bytes, charged against the replies' budget while it is sent.
class ReplyCharge {
 public:
  explicit ReplyCharge(BufferBudget& budget) : budget_(budget) {}
  ~ReplyCharge() { budget_.settle(charged_, 0); }
  ReplyCharge(const ReplyCharge&) = delete;
  ReplyCharge& operator=(const ReplyCharge&) = delete;

  // False when the budget is spent: nothing stays charged.
  bool take(std::size_t bytes) noexcept {
    if (budget_.settle(charged_, bytes)) return true;
    budget_.settle(charged_, 0);
    return false;
  }

 private:
  BufferBudget& budget_;
  std::size_t charged_ = 0;
};

// What every connection of a server shares.
struct SessionShared {
  explicit SessionShared(const ServerLimits& l)
      : limits(l), budget(l.bufferBudget, 16 << 10), replies(l.replyBudget, 64 << 10) {}
  const ServerLimits limits;
  Turns heavyTurns;
  boost::asio::io_context* heavyLoop = nullptr;  // where handlers of large forms run
  BufferBudget budget;                           // the read buffers
  BufferBudget replies;                          // the replies being sent
  IdleTrim quiet;
};

}  // namespace morvane::server
