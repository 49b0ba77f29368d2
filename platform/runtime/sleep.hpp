// Sleeping that wakes at once when the task is asked to stop.
#pragma once

#include <chrono>
#include <stop_token>

namespace rt {

// Sleeps for `duration`; returns false when woken early by a stop request.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace rt
