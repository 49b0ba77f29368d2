// Shared helpers of the camera tests: a camera output that records its calls
// and fails or throws on request, a hand-driven monotonic clock, and a
// controller wired to a scripted room client.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/room/fake/fake_room.hpp"
#include "vcam-core/src/session.hpp"
#include "vcam-core/src/vcam.hpp"

namespace vcam::testing {

// What the recording output saw; shared with the test, which keeps it after
// the output itself has moved into a controller.
struct SinkRecord {
  std::mutex mutex;
  int pushes = 0;
  int placeholders = 0;
  std::size_t last_stride = 0;
  std::size_t last_size = 0;
  // Outcomes of the next pushes, in order ("" = success); success once empty.
  std::deque<std::string> push_script;
  bool throw_on_push = false;
  bool throw_on_placeholder = false;

  int push_count() {
    std::lock_guard lock(mutex);
    return pushes;
  }
  int placeholder_count() {
    std::lock_guard lock(mutex);
    return placeholders;
  }
};

class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}

  std::expected<void, std::string> push_frame(std::span<const std::uint8_t> bgra,
                                              std::size_t stride) override {
    std::lock_guard lock(record_->mutex);
    if (record_->throw_on_push)
      throw std::runtime_error("output broke");
    ++record_->pushes;
    record_->last_stride = stride;
    record_->last_size = bgra.size();
    if (record_->push_script.empty())
      return {};
    std::string outcome = std::move(record_->push_script.front());
    record_->push_script.pop_front();
    if (outcome.empty())
      return {};
    return std::unexpected(std::move(outcome));
  }

  void show_placeholder() override {
    std::lock_guard lock(record_->mutex);
    if (record_->throw_on_placeholder)
      throw std::runtime_error("output broke");
    ++record_->placeholders;
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

// A monotonic clock that moves only when the test says so.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void set(std::chrono::nanoseconds since_start) { ns_.store(since_start.count()); }
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count()); }
  MonotonicClock function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

inline std::shared_ptr<room::fake::Participant> persona(std::string identity = "persona") {
  return std::make_shared<room::fake::Participant>(std::move(identity), R"({"role":"persona"})");
}

inline std::shared_ptr<room::fake::Publication> publication(std::string sid) {
  return std::make_shared<room::fake::Publication>(std::move(sid));
}

}  // namespace vcam::testing
