// The bounded pool of worker threads that short asynchronous tasks (the
// commands) run on: a burst of tasks queues instead of making a thread each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/runtime/task.hpp"

namespace rt {

class WorkerPool {
 public:
  // At most `max_workers` threads, each started when a task finds no idle
  // worker and ended after `idle_timeout` without work.
  explicit WorkerPool(std::size_t max_workers,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds{10});
  // Waits for the queued tasks to run and the workers to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; tasks start in the order they were posted. An exception
  // that escapes one is logged under `owner` and the worker goes on.
  void post(TaskOwner owner, std::move_only_function<void()> task);

  std::size_t max_workers() const;
  // Threads alive now (busy or idle).
  std::size_t worker_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool: one worker per processor (at least two).
WorkerPool& workers();

// Runs `task` on the process-wide pool.
inline void post_to_workers(TaskOwner owner, std::move_only_function<void()> task) {
  workers().post(owner, std::move(task));
}

}  // namespace rt
