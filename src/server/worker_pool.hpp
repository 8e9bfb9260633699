#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace morvane::server {

// Runs tasks on threads of its own: a task never waits while another one runs,
// because the pool starts a thread when no worker is free, and a worker that
// stays idle for `idleTime` ends.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTime = std::chrono::seconds(30))
      : idleTime_(idleTime) {}
  // Runs what is queued, then waits for every worker to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  std::size_t threads() const;
  // Waiting workers beyond those that the queued tasks will take.
  std::size_t idleWorkers() const;

 private:
  void work();

  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // workers inside the wait
  bool stopping_ = false;
};

}  // namespace morvane::server
