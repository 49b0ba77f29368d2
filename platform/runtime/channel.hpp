// Unbounded channel: many senders, one receiver; it closes when every sender
// is gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rt {

namespace detail {

// Shared by every sender and the receiver through shared_ptr; all fields change only under
// `mutex`.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<T> queue;
  // Starts at 1 for the sender that create() makes; each copy adds one and each drop removes one,
  // and recv() treats 0 as the end of the stream.
  std::size_t senders = 1;
  // Cleared when the receiver closes; send() then returns false and keeps nothing.
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  // A copy counts as one more sender, so the channel stays open until it is gone too.
  ChannelSender(const ChannelSender& other) : state_(other.state_) { add_sender(); }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  // A moved-from sender holds a null state, so its later drop() does nothing and the count stays
  // right.
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    // notify_one is enough because recv() is the only waiter on this cv.
    state_->cv.notify_one();
    return true;
  }

 private:
  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    // Wakes recv() so that, once the count reaches 0, it returns none instead of waiting on.
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value; none once the channel is closed and drained, or when
  // the waiting task is asked to stop.
  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    // A stop request also ends the wait; pop_locked() then still hands out a queued value if there
    // is one.
    state_->cv.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    // Queued values keep the channel open even after every sender is gone.
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      // The swapped-out values are destroyed after the lock is released, when `dropped` leaves
      // scope.
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  using Sender = ChannelSender<T>;
  using Receiver = ChannelReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace rt
