// Tasks: each long-lived asynchronous task runs on a thread of its own and
// stops cooperatively through its std::stop_token. Short commands go to the
// bounded worker pool instead (workers.hpp).
#pragma once

#include <cassert>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace rt {

// Who a task works for: an exception that escapes a task nobody joins is
// logged under the owner's target, after its prefix ("vcam: ").
struct TaskOwner {
  std::string_view log_target = "runtime";
  std::string_view prefix = {};
};

namespace detail {

// Reports an exception that escaped a task nobody joins.
void report_unjoined_failure(const TaskOwner& owner, std::exception_ptr error) noexcept;

template <class T>
struct TaskState {
  std::mutex mutex;
  bool done = false;
  bool joined = false;  // someone takes the result
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

struct TaskFactory;

}  // namespace detail

// Handle of a running task. `cancel()` requests the stop and waits for the end;
// `join()` waits without requesting it; `detach()` lets the task run on alone.
// Dropping a handle that was neither detached nor joined cancels the task.
template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { release(); }

  bool valid() const { return state_ != nullptr; }

  bool is_finished() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // True when called from the task's own thread.
  bool is_current() const {
    return thread_.joinable() && std::this_thread::get_id() == thread_.get_id();
  }

  void request_stop() {
    if (thread_.joinable())
      thread_.request_stop();
  }

  // Requests the stop and waits until the body has returned. The body's
  // result and any exception it threw are dropped. Never from the task itself.
  void cancel() {
    if (!thread_.joinable())
      return;
    assert(!is_current() && "a task cannot cancel itself");
    thread_.request_stop();
    thread_.join();
    state_.reset();
  }

  // Waits for the end and returns the body's result (rethrowing what it threw).
  T join() {
    assert(state_ && "join on an empty handle");
    assert(!is_current() && "a task cannot join itself");
    {
      std::lock_guard lock(state_->mutex);
      state_->joined = true;
    }
    if (thread_.joinable())
      thread_.join();
    auto state = std::move(state_);
    if (state->error)
      std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
      return std::move(*state->value);
  }

  void detach() {
    if (thread_.joinable())
      thread_.detach();
    state_.reset();
  }

  std::stop_source get_stop_source() { return thread_.get_stop_source(); }

 private:
  friend struct detail::TaskFactory;

  void release() {
    if (!thread_.joinable())
      return;
    if (is_current()) {
      thread_.detach();  // a task dropping its own handle: nothing to wait for
    } else {
      thread_.request_stop();
      thread_.join();
    }
    state_.reset();
  }

  std::jthread thread_;
  std::shared_ptr<detail::TaskState<T>> state_;
};

using Task = JoinHandle<void>;

namespace detail {

struct TaskFactory {
  template <class F>
  static auto start(TaskOwner owner, F&& body);
};

template <class F>
auto TaskFactory::start(TaskOwner owner, F&& body) {
  using R = std::invoke_result_t<std::decay_t<F>, std::stop_token>;
  JoinHandle<R> handle;
  auto state = std::make_shared<TaskState<R>>();
  handle.state_ = state;
  handle.thread_ = std::jthread(
      [owner, state, fn = std::decay_t<F>(std::forward<F>(body))](std::stop_token stop) mutable {
        std::exception_ptr error;
        try {
          if constexpr (std::is_void_v<R>) {
            fn(std::move(stop));
          } else {
            auto result = fn(std::move(stop));
            std::lock_guard lock(state->mutex);
            state->value.emplace(std::move(result));
          }
        } catch (...) {
          error = std::current_exception();
        }
        bool joined;
        {
          std::lock_guard lock(state->mutex);
          state->error = error;
          state->done = true;
          joined = state->joined;
        }
        if (error && !joined)
          report_unjoined_failure(owner, error);
      });
  return handle;
}

}  // namespace detail

// Runs `body(std::stop_token)` as a task on a new thread, for `owner`.
template <class F>
auto spawn(TaskOwner owner, F&& body) {
  return detail::TaskFactory::start(owner, std::forward<F>(body));
}

template <class F>
requires(!std::is_same_v<std::decay_t<F>, TaskOwner>) auto spawn(F&& body) {
  return detail::TaskFactory::start(TaskOwner{}, std::forward<F>(body));
}

// Runs a blocking `body()` (no stop token) on a new thread.
template <class F>
auto spawn_blocking(F&& body) {
  return spawn(
      [fn = std::decay_t<F>(std::forward<F>(body))](std::stop_token) mutable { return fn(); });
}

// The main thread's blocking wait: runs the callable to its end here and
// returns its result; with a handle, waits for that task's result.
template <class F>
requires std::is_invocable_v<F>
auto block_on(F&& body) {
  return std::forward<F>(body)();
}

template <class F>
requires(!std::is_invocable_v<F> &&
         std::is_invocable_v<F, std::stop_token>) auto block_on(F&& body) {
  return std::forward<F>(body)(std::stop_token{});
}

template <class T>
T block_on(JoinHandle<T>&& handle) {
  return handle.join();
}

}  // namespace rt
