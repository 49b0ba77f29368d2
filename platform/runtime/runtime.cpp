/*
 * Holds the out-of-line parts of the runtime: a sleep that a stop request cuts short, and the
 * logging of exceptions that escape unjoined tasks.
 */
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/log/log.hpp"

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace rt {

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The predicate never holds, so the wait ends only at the deadline or on a stop request, and the
  // stop check tells the two apart.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

namespace detail {

void report_unjoined_failure(const TaskOwner& owner, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logging::warn(owner.log_target, "{}task ended by an exception: {}", owner.prefix, e.what());
    } catch (...) {
      logging::warn(owner.log_target, "{}task ended by an exception", owner.prefix);
    }
  } catch (...) {
    // Nothing is left to report a failure of the report itself to.
  }
}

}  // namespace detail
}  // namespace rt
