// A single-value channel with a version counter: receivers wake once for any
// number of publishes since they last looked, and always see the newest value.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace rt {

enum class WatchResult {
  changed,  // a publish happened since the receiver last looked
  closed,   // every sender is gone and nothing new is left to see
  stopped,  // the waiting task was asked to stop
};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;  // held only to copy or replace the value
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(const WatchSender& other) : state_(other.state_) { add_sender(); }
  WatchSender& operator=(const WatchSender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value, advances the version and wakes every waiting receiver,
  // whether or not the value changed.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      std::swap(state_->value, value);  // the old value dies outside the lock
      ++state_->version;
    }
    state_->cv.notify_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current version: it wakes on the next publish.
  WatchReceiver<T> subscribe() const;

  std::size_t receiver_count() const { return static_cast<std::size_t>(state_.use_count()) - 1; }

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
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // Returns as soon as the version differs from the one last seen, and
  // remembers the new one.
  WatchResult changed(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, stop, [&] { return state_->version != seen_ || state_->senders == 0; });
    if (state_->version != seen_) {
      seen_ = state_->version;
      return WatchResult::changed;
    }
    return state_->senders == 0 ? WatchResult::closed : WatchResult::stopped;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;

  // A new channel holding `initial`, with its first receiver.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    Receiver rx(state, 0);
    return {Sender(std::move(state)), std::move(rx)};
  }
};

}  // namespace rt
