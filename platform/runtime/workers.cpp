/*
 * Runs posted jobs on detached threads that all share one Impl under its mutex. post() queues a
 * job and starts a thread only when queued jobs outnumber idle workers and the cap allows;
 * otherwise it wakes one idle worker. Each thread loops in work() until it finds the queue empty
 * on an idle timeout or on closing, and the destructor blocks until the last one has left.
 */
#include "platform/runtime/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace rt {

struct WorkerPool::Impl {
  struct Job {
    TaskOwner owner;
    std::move_only_function<void()> run;
  };

  Impl(std::size_t max, std::chrono::milliseconds timeout)
      : max_workers(max), idle_timeout(timeout) {}

  std::size_t max_workers;
  std::chrono::milliseconds idle_timeout;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_ended;
  std::deque<Job> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool closing = false;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool woken =
          work_ready.wait_for(lock, idle_timeout, [this] { return !queue.empty() || closing; });
      --idle;
      // A worker leaves only with an empty queue: when closing it first drains what is left, and a
      // timeout means nothing was waiting.
      if (queue.empty() && (closing || !woken))
        break;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job.run();
      } catch (...) {
        detail::report_unjoined_failure(job.owner, std::current_exception());
      }
      job = {};  // the task's captures go before the next wait
      lock.lock();
    }
    --workers;
    if (workers == 0)
      all_ended.notify_all();
  }
};

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(max_workers, 1), idle_timeout)) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->closing = true;
    impl_->work_ready.notify_all();
    impl_->all_ended.wait(lock, [this] { return impl_->workers == 0; });
  }
}

void WorkerPool::post(TaskOwner owner, std::move_only_function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back({owner, std::move(task)});
  // Queued tasks beyond the idle workers need a thread of their own while
  // the pool has room for one.
  if (impl_->queue.size() > impl_->idle && impl_->workers < impl_->max_workers) {
    ++impl_->workers;
    // The thread keeps a raw Impl pointer; the destructor waits for the worker count to reach 0
    // before Impl is freed.
    std::thread([impl = impl_.get()] { impl->work(); }).detach();
  } else {
    impl_->work_ready.notify_one();
  }
}

std::size_t WorkerPool::max_workers() const {
  return impl_->max_workers;
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers;
}

WorkerPool& workers() {
  // Never destroyed: detached tasks may still post while the process ends.
  static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace rt
