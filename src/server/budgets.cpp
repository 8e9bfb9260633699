/*
 * Hands a limited number of turns to coroutines and trims the heap after a burst. A mutex guards
 * the free count and the queue, and waiters are woken after it is released.
 */
#include "server/budgets.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::server {

namespace asio = boost::asio;

asio::awaitable<void> Turns::take() {
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mutex_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
    wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
    waiting_.push_back(wake);
  }
  (void)co_await wake->wait();
}

void Turns::give() {
  std::shared_ptr<Wake> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      // The count grows only with nobody queued, so a newcomer cannot overtake a waiter.
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->notify();
}

asio::awaitable<void> IdleTrim::watch(std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t seen = 0, trimmed = 0;
  for (;;) {
    timer.expires_after(every);
    if (auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); ec) co_return;
    const std::uint64_t now = events_.load(std::memory_order_relaxed);
    // Counts of 5, 5, 5 at successive looks trim once, at the second; the third finds 5 already
    // trimmed.
    if (now == seen && now != trimmed) {
      ::malloc_trim(0);
      trimmed = now;
    }
    seen = now;
  }
}

}  // namespace morvane::server
