// The frame pump against a scripted video track and a hand-driven clock.
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/vcam-core/test_support.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingSink;
using testing::SinkRecord;

// Each test gets a pump running on its own task, fed by a scripted track and timed by a hand-set
// clock; TearDown cancels it.
class FramePump : public ::testing::Test {
 protected:
  void SetUp() override {
    pump_ = rt::spawn([this](std::stop_token stop) {
      run_frame_pump(track_, sink_, tx_, clock_.function(), std::move(stop));
    });
    // Waiting for the pump to read from the track keeps any push from coming before a reader
    // exists.
    ASSERT_TRUE(track_->wait_reader());
  }
  void TearDown() override { pump_.cancel(); }

  // Delivers one frame at `at` after the clock's start and waits until the
  // pump has handled it.
  void deliver(std::chrono::nanoseconds at, std::uint32_t w = 1280, std::uint32_t h = 720) {
    // Times are set relative to one second on the clock, so every delivery time in the tests is an
    // offset from that point.
    clock_.set(1s + at);
    track_->push(room::fake::make_frame(w, h));
    // settle blocks until the pump has finished with the frame, so counts checked afterwards are
    // settled.
    ASSERT_TRUE(track_->settle());
  }

  logging::Capture log_;
  std::shared_ptr<SinkRecord> record_ = std::make_shared<SinkRecord>();
  // The slot wraps a recording sink that shares record_, so the test reads the pump's pushes
  // through record_.
  SinkHandle sink_ = std::make_shared<detail::SinkSlot>(std::make_unique<RecordingSink>(record_));
  rt::WatchSender<VcamState> tx_ =
      rt::Watch<VcamState>::channel(VcamState::WaitingForPersona{}).first;
  // Subscribed at construction, so rx_ sees every value the pump publishes.
  rt::WatchReceiver<VcamState> rx_ = tx_.subscribe();
  ManualClock clock_;
  std::shared_ptr<room::fake::VideoTrack> track_ = std::make_shared<room::fake::VideoTrack>();
  rt::Task pump_;
};

TEST_F(FramePump, FirstFrameIsAcceptedAtOnceAndPublishesItsSize) {
  deliver(0ns);
  EXPECT_EQ(record_->push_count(), 1);
  // 1280 pixels of four bytes give a stride of 5120.
  EXPECT_EQ(record_->last_stride, 5120u);
  EXPECT_EQ(record_->last_size, 1280u * 720u * 4u);
  EXPECT_EQ(rx_.borrow(), (VcamState::Streaming{1280, 720}));
  EXPECT_EQ(log_.messages("vcam_core"), std::vector<std::string>{"vcam: persona video 1280x720"});
}

struct RateCase {
  int fps;
  int frames;
  int accepted;
};

TEST_F(FramePump, AcceptsAtMostOneFrameEvery25Milliseconds) {
  // Runs the cases back to back on one pump: each starts well after the last.
  const std::vector<RateCase> cases = {
      {60, 60, 30},    // every second frame dropped
      {30, 30, 30},    // all taken
      {40, 40, 40},    // exactly 25 ms apart: all taken
      {120, 120, 40},  // one in three taken
  };
  // Frame i of a case lands at start + i / fps seconds in whole nanoseconds: at 60 fps about 16.7
  // ms apart, so every second frame is 25 ms or more after the last accepted one; at 40 fps
  // exactly 25 ms; at 120 fps every third frame reaches 25 ms.
  std::chrono::nanoseconds start = 0ns;
  int expected = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.frames; ++i)
      deliver(start + std::chrono::nanoseconds(1s) * i / c.fps);
    expected += c.accepted;
    EXPECT_EQ(record_->push_count(), expected) << c.fps << " fps";
    // A ten-second gap makes each case's first frame pass the limit.
    start += 10s;
  }
}

TEST_F(FramePump, ClockGoingBackCountsAsNoTimePassed) {
  // 100 ms is accepted; 50 ms is earlier and 124 ms is only 24 ms later, so both are dropped, and
  // 125 ms is the first 25 ms after the last accepted frame.
  deliver(100ms);
  deliver(50ms);
  deliver(124ms);
  EXPECT_EQ(record_->push_count(), 1);
  deliver(125ms);
  EXPECT_EQ(record_->push_count(), 2);
}

TEST_F(FramePump, SizeChangesAreLoggedAndPublishedOnce) {
  deliver(0ms, 1280, 720);
  deliver(30ms, 1280, 720);
  // Subscribing after the 1280x720 size was published starts this receiver with nothing unseen.
  auto rx = tx_.subscribe();
  deliver(60ms, 640, 360);
  EXPECT_EQ(rx.borrow(), (VcamState::Streaming{640, 360}));
  EXPECT_TRUE(rx.has_changed());
  // Marks the current value seen, so a second 640x360 frame must not republish.
  rx.borrow_and_update();
  deliver(90ms, 640, 360);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(log_.messages("vcam_core"), (std::vector<std::string>{"vcam: persona video 1280x720",
                                                                  "vcam: persona video 640x360"}));
  // Frames at 0, 30, 60 and 90 ms are all 25 ms or more apart, so all four are pushed.
  EXPECT_EQ(record_->push_count(), 4);
}

struct FailureCase {
  // Outcomes are scripted one per push, in order.
  std::vector<std::string> outcomes;  // "" = success
  std::vector<std::string> lines;
};

// Each case builds its own pump and sink so the failure state starts fresh.
TEST(FramePumpFailures, LogsEachDistinctFailureAndTheRecoveryOnce) {
  const std::vector<FailureCase> cases = {
      {{"gone", "gone", "gone", ""},
       {"vcam: camera output failing: gone", "vcam: camera output recovered"}},
      {{"A", "B", "A"},
       {"vcam: camera output failing: A", "vcam: camera output failing: B",
        "vcam: camera output failing: A"}},
      {{"", "", ""}, {}},
      {{"A", "", "A", "", ""},
       {"vcam: camera output failing: A", "vcam: camera output recovered",
        "vcam: camera output failing: A", "vcam: camera output recovered"}},
  };
  for (const auto& c : cases) {
    logging::Capture log;
    auto record = std::make_shared<SinkRecord>();
    record->push_script.assign(c.outcomes.begin(), c.outcomes.end());
    auto sink = std::make_shared<detail::SinkSlot>(std::make_unique<RecordingSink>(record));
    auto tx = rt::Watch<VcamState>::channel(VcamState::WaitingForPersona{}).first;
    ManualClock clock;
    auto track = std::make_shared<room::fake::VideoTrack>();
    auto pump = rt::spawn([&](std::stop_token stop) {
      run_frame_pump(track, sink, tx, clock.function(), std::move(stop));
    });
    ASSERT_TRUE(track->wait_reader());
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      // Advancing 25 ms before each frame makes every frame pass the limit and reach the sink.
      clock.advance(25ms);
      track->push(room::fake::make_frame(64, 36));
      ASSERT_TRUE(track->settle());
    }
    pump.cancel();
    auto lines = log.messages("vcam_core");
    // The first captured line is the 64x36 size line, dropped so only failure and recovery lines
    // remain.
    lines.erase(lines.begin());  // the size line
    EXPECT_EQ(lines, c.lines);
  }
}

// A push that throws ends the pump, so the test waits for the stream to close instead of settling.
TEST_F(FramePump, ThrowingOutputPoisonsTheSinkAndEndsThePump) {
  record_->throw_on_push = true;
  clock_.set(1s);
  track_->push(room::fake::make_frame(1280, 720));
  ASSERT_TRUE(track_->wait_no_streams());  // the pump released its stream as it ended
  EXPECT_TRUE(sink_->is_poisoned());
}

TEST_F(FramePump, PoisonedSinkDropsFramesSilentlyButSizesStillPublish) {
  {
    // Poisoned is set directly under the slot's mutex before any frame arrives.
    std::lock_guard lock(sink_->mutex);
    sink_->poisoned = true;
  }
  deliver(0ms, 1280, 720);
  // The size change still logs and publishes even though no frame reaches the sink.
  deliver(30ms, 640, 360);
  EXPECT_EQ(record_->push_count(), 0);
  EXPECT_EQ(rx_.borrow(), (VcamState::Streaming{640, 360}));
  EXPECT_EQ(log_.messages("vcam_core"), (std::vector<std::string>{"vcam: persona video 1280x720",
                                                                  "vcam: persona video 640x360"}));
}

TEST_F(FramePump, EndsWhenItsStreamEndsWithoutPublishingOrPlaceholder) {
  deliver(0ms);
  track_->end_streams();
  // The pump returns by itself once its stream ends, so join does not need a cancel.
  pump_.join();
  EXPECT_EQ(track_->open_streams(), 0u);
  EXPECT_EQ(record_->placeholder_count(), 0);
  EXPECT_EQ(rx_.borrow(), (VcamState::Streaming{1280, 720}));
}

TEST_F(FramePump, KeepsWaitingWhenFramesStop) {
  deliver(0ms);
  // Ten seconds without frames must not end the pump or change the published state.
  clock_.advance(10s);
  EXPECT_TRUE(track_->wait_reader());
  EXPECT_FALSE(pump_.is_finished());
  EXPECT_EQ(rx_.borrow(), (VcamState::Streaming{1280, 720}));
}

}  // namespace
}  // namespace vcam
