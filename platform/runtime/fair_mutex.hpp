// A mutex with one permit that its waiters get in the order they asked
// (std::mutex makes no such promise). Asking and waiting are apart, so a
// caller can take its place where an operation is issued and wait for it
// later on another thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace rt {

class FairMutex {
 public:
  // A place in the queue, taken when made. Dropping it leaves the queue and,
  // once it holds the permit, passes the permit on.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(FairMutex& mutex);
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Blocks until every earlier turn has been dropped; then this one holds
    // the permit until it is dropped.
    void wait();
    bool valid() const { return mutex_ != nullptr; }

   private:
    void release();
    FairMutex* mutex_ = nullptr;
    std::uint64_t number_ = 0;
  };

  Turn queue() { return Turn(*this); }
  Turn lock() {
    Turn turn(*this);
    turn.wait();
    return turn;
  }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> dropped_;  // left the queue before their turn came
};

}  // namespace rt
