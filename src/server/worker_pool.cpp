#include "server/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace morvane::server {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t WorkerPool::idleWorkers() const {
  std::lock_guard lock(mutex_);
  return idle_ > tasks_.size() ? idle_ - tasks_.size() : 0;
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Every waiting worker takes one queued task, or finds it taken by a worker
  // that finished first and waits on, still counted; a thread starts only for
  // the tasks beyond them.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return;
  }
  try {
    std::thread(&WorkerPool::work, this).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for the next free worker.
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the lock is taken
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idleTime_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --threads_;
  if (threads_ == 0) ended_.notify_all();
}

}  // namespace morvane::server
