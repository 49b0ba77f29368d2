// A mutex over one value that is poisoned for good when a holder leaves by an
// exception; every later taker then ends the process. The shell's rule: hold
// it only to copy or replace the value, never across another call or lock.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace shell {

namespace detail {
// Ends the process: "lock poisoned: a thread ended while holding it".
[[noreturn]] void poisoned_lock();
}  // namespace detail

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int exceptions_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Ends the process when the mutex is poisoned.
  Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      detail::poisoned_lock();
    }
    return Guard(this);
  }

  // A copy of the value, taken under the lock.
  T get() {
    auto guard = lock();
    return *guard;
  }
  // Replaces the value; the old one is destroyed after the lock is released.
  void set(T value) {
    {
      auto guard = lock();
      std::swap(*guard, value);
    }
  }

  bool is_poisoned() {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace shell
