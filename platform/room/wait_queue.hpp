// A blocking queue between one producer side and one reader, the building
// block of event streams and frame streams. It knows when its reader is
// waiting again, so tests can tell that everything queued has been handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace room {

template <class T>
class WaitQueue {
 public:
  // `capacity` 0: unbounded; otherwise a value pushed into a full queue
  // replaces the oldest waiting one.
  explicit WaitQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Queues `value`; returns how many waiting values it replaced. After
  // close() the value is discarded.
  std::size_t push(T value) {
    std::size_t dropped = 0;
    std::deque<T> discarded;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return 0;
      while (capacity_ != 0 && queue_.size() >= capacity_) {
        discarded.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++dropped;
      }
      queue_.push_back(std::move(value));
    }
    cv_.notify_all();
    return dropped;
  }

  // The next value; none once the queue is closed and drained, or when the
  // reader is asked to stop.
  std::optional<T> pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();  // wakes wait_idle()
    cv_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    --waiting_;
    std::optional<T> value;
    if (!queue_.empty()) {
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    return value;
  }

  // No further values are accepted; the reader gets what is queued, then the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The reader has gone for good: the queue is closed and emptied.
  void detach_reader() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      reader_gone_ = true;
      discarded.swap(queue_);
    }
    cv_.notify_all();
  }

  bool reader_gone() const {
    std::lock_guard lock(mutex_);
    return reader_gone_;
  }

  // Waits until every queued value has been taken and the reader waits for
  // the next one (or has gone). False when that did not happen within `limit`.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit,
                        [&] { return reader_gone_ || (queue_.empty() && waiting_ > 0); });
  }

  // Waits until the reader is waiting in pop(), queue empty or not.
  bool wait_reader(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return reader_gone_ || waiting_ > 0; });
  }

  bool wait_reader_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return reader_gone_; });
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  bool reader_gone_ = false;
};

}  // namespace room
