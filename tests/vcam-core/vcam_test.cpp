// The controller's status, its JSON form, and stop without a session.
#include <gtest/gtest.h>

#include <thread>

#include "platform/log/log.hpp"
#include "platform/room/unavailable/unavailable_client.hpp"
#include "tests/vcam-core/test_support.hpp"

namespace vcam {
namespace {

using testing::RecordingSink;
using testing::SinkRecord;

struct JsonCase {
  VcamState state;
  std::string json;
};

TEST(VcamStateJson, IsCompactWithStateFirst) {
  const std::vector<JsonCase> cases = {
      {VcamState::Idle{}, R"({"state":"idle"})"},
      {VcamState::Connecting{}, R"({"state":"connecting"})"},
      {VcamState::WaitingForPersona{}, R"({"state":"waiting_for_persona"})"},
      {VcamState::Streaming{640, 360},
       R"({"state":"streaming","source_width":640,"source_height":360})"},
      {VcamState::Streaming{4294967295u, 0},
       R"({"state":"streaming","source_width":4294967295,"source_height":0})"},
      {VcamState::Error{R"(could not join the room: bad "token")"},
       R"({"state":"error","message":"could not join the room: bad \"token\""})"},
      {VcamState::Error{"line\nbreak\\ \x01 caf\xC3\xA9"},
       R"({"state":"error","message":"line\nbreak\\ \u0001 café"})"},
      // Broken UTF-8 from outside is replaced, never thrown on.
      {VcamState::Error{"bad \xFF byte"},
       "{\"state\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_vcam_state(c.state), c.json);
  }
}

// The record is shared with the sink that moves into the controller, so the test can still read
// its counts; the unavailable room client makes every start fail.
struct Controller {
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  Vcam vcam{std::make_unique<RecordingSink>(record), room::make_unavailable_client()};
};

TEST(Vcam, NewControllerIsIdleAndReceiversWakeOnlyOnTheNextPublish) {
  Controller c;
  EXPECT_EQ(c.vcam.status(), VcamState::Idle{});
  auto early = c.vcam.subscribe();
  EXPECT_FALSE(early.has_changed());

  c.vcam.stop();  // publishes Idle again: the same value still wakes
  EXPECT_TRUE(early.has_changed());
  auto late = c.vcam.subscribe();  // made after that publish: not woken by it
  EXPECT_FALSE(late.has_changed());
  // changed() reports the pending wake and consumes it, so has_changed() is false again
  // afterwards.
  EXPECT_EQ(early.changed(std::stop_token{}), rt::WatchResult::changed);
  EXPECT_FALSE(early.has_changed());
}

TEST(Vcam, SlowReceiverWakesOnceAndSeesTheNewest) {
  Controller c;
  auto rx = c.vcam.subscribe();
  // Idle (the stop), Connecting, Error: three publishes.
  auto started = c.vcam.start("wss://room.invalid", "secret-token");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not join the room: no media-room client in this build");
  // The three publishes wake the receiver once, and borrow() then shows only the last of them, the
  // Error.
  EXPECT_EQ(rx.changed(std::stop_token{}), rt::WatchResult::changed);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(),
            VcamState::Error{"could not join the room: no media-room client in this build"});
  EXPECT_EQ(c.vcam.status(), rx.borrow());
}

TEST(Vcam, StopWithEmptySlotShowsPlaceholderAndPublishesIdleSilently) {
  logging::Capture log;
  Controller c;
  auto rx = c.vcam.subscribe();
  c.vcam.stop();
  c.vcam.stop();  // the second finds the slot empty too
  // Each stop shows the placeholder even with no session to end, so two stops give two.
  EXPECT_EQ(c.record->placeholder_count(), 2);
  EXPECT_EQ(c.vcam.status(), VcamState::Idle{});
  EXPECT_TRUE(rx.has_changed());
  // With no session to end, stop logs nothing under vcam_core.
  EXPECT_TRUE(log.messages("vcam_core").empty());
}

TEST(Vcam, CopiesShareStatusAndOutput) {
  Controller c;
  Vcam copy = c.vcam;
  auto rx = c.vcam.subscribe();
  (void)copy.start("wss://x", "t");
  EXPECT_TRUE(c.vcam.status().is<VcamState::Error>());
  EXPECT_TRUE(rx.has_changed());
  // The single placeholder comes from the stop that start runs on the copy, which shares the
  // original's output.
  EXPECT_EQ(c.record->placeholder_count(), 1);
}

TEST(Vcam, WorksTheSameWithNullSink) {
  // NullSink takes the recording output's place; start still fails on the unavailable room client.
  Vcam vcam(std::make_unique<NullSink>(), room::make_unavailable_client());
  vcam.stop();
  EXPECT_EQ(vcam.status(), VcamState::Idle{});
  EXPECT_FALSE(vcam.start("wss://x", "t"));
}

TEST(Vcam, StopWakesAReceiverWaitingOnAnotherThread) {
  Controller c;
  auto rx = c.vcam.subscribe();
  // The waiter blocks in changed() until stop publishes from this thread.
  auto waiter = rt::spawn([&rx](std::stop_token stop) { return rx.changed(stop); });
  c.vcam.stop();
  EXPECT_EQ(waiter.join(), rt::WatchResult::changed);
}

TEST(Vcam, ThrowingOutputPoisonsTheSinkButStopStillCompletes) {
  logging::Capture log;
  Controller c;
  c.record->throw_on_placeholder = true;
  c.vcam.stop();
  // The output's exception is caught inside stop, which still publishes Idle.
  EXPECT_EQ(c.vcam.status(), VcamState::Idle{});
  c.record->throw_on_placeholder = false;
  c.vcam.stop();  // poisoned for good: the output is not called again
  EXPECT_EQ(c.record->placeholder_count(), 0);
  // The failure is logged once with the exception's text, and no second message follows the later
  // stop.
  EXPECT_EQ(log.messages("vcam_core"),
            std::vector<std::string>{"vcam: camera output failed: output broke"});
}

}  // namespace
}  // namespace vcam
