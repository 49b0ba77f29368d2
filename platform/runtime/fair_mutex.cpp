/*
 * Ticket scheme behind FairMutex: each Turn draws the next number under the inner mutex, waits
 * until serving_ equals it, and on release advances serving_ past numbers already given up before
 * waking all waiters.
 */
#include "platform/runtime/fair_mutex.hpp"

#include <utility>

namespace rt {

FairMutex::Turn::Turn(FairMutex& mutex) : mutex_(&mutex) {
  std::lock_guard lock(mutex.mutex_);
  number_ = mutex.next_++;
}

FairMutex::Turn::Turn(Turn&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), number_(other.number_) {}

FairMutex::Turn& FairMutex::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

void FairMutex::Turn::wait() {
  std::unique_lock lock(mutex_->mutex_);
  mutex_->served_.wait(lock, [this] { return mutex_->serving_ == number_; });
}

void FairMutex::Turn::release() {
  if (!mutex_)
    return;
  FairMutex& m = *std::exchange(mutex_, nullptr);
  std::lock_guard lock(m.mutex_);
  // Example: turn 4 drops while 3 holds; when 3 releases, serving_ goes to 4, finds 4 in dropped_,
  // and moves on to 5.
  if (m.serving_ != number_) {
    m.dropped_.insert(number_);  // skipped when its turn comes
    return;
  }
  ++m.serving_;
  while (!m.dropped_.empty() && *m.dropped_.begin() == m.serving_) {
    m.dropped_.erase(m.dropped_.begin());
    ++m.serving_;
  }
  m.served_.notify_all();
}

}  // namespace rt
