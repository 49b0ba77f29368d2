#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace rt {

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

namespace detail {

void report_unjoined_failure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an exception\n");
  }
}

}  // namespace detail
}  // namespace rt
