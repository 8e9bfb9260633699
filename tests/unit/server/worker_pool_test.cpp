#include "server/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace morvane::server {
namespace {

// A task that waits never holds up the next one: the pool grows instead.
TEST(WorkerPoolTest, BlockedTasksDoNotStallOthers) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kBlocked = 8;
  for (int i = 0; i < kBlocked; ++i) pool.submit([released] { released.wait(); });
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(pool.threads(), static_cast<std::size_t>(kBlocked + 1));
  release.set_value();
}

TEST(WorkerPoolTest, IdleWorkersAreReusedThenEnd) {
  WorkerPool pool(std::chrono::milliseconds(200));
  std::atomic<int> done{0};
  for (int round = 0; round < 20; ++round) {
    std::promise<void> p;
    pool.submit([&] {
      ++done;
      p.set_value();
    });
    p.get_future().wait();
    // Once the worker waits again, the next task must find it rather than start a thread.
    for (int i = 0; i < 1000 && pool.idleWorkers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(pool.threads(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.threads(), 0u);
}

// Several submitters, each waiting for its task before the next: the pool never
// needs more workers than there are submitters, however the hand-overs between
// a worker that finishes and one that wakes interleave. A worker that lost its
// task to a busier one once went uncounted, and every later task started a
// thread of its own.
TEST(WorkerPoolTest, ConcurrentSubmittersReuseWorkers) {
  WorkerPool pool;
  constexpr int kSubmitters = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::promise<void> p;
        pool.submit([&] {
          ++done;
          p.set_value();
        });
        p.get_future().wait();
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(done.load(), kSubmitters * kRounds);
  // A worker may still be between its task and the wait when the next task comes
  // (more often on a loaded machine), so some more threads than submitters can
  // start, but nothing like one per task: the lost count gave thousands here.
  EXPECT_LE(pool.threads(), static_cast<std::size_t>(16 * kSubmitters));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pool.idleWorkers() != pool.threads() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.idleWorkers(), pool.threads());
}

TEST(WorkerPoolTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace morvane::server
