// Room sessions against scripted rooms: joining, persona detection, the
// pump's lifetime, leaving.
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "tests/vcam-core/test_support.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;
using room::fake::AudioTrack;
using room::fake::Participant;
using room::fake::VideoTrack;
using testing::ManualClock;
using testing::persona;
using testing::publication;
using testing::RecordingSink;
using testing::SinkRecord;
using Lines = std::vector<std::string>;

// Scripted rooms are queued on the fake client before start; TearDown stops the session so no task
// outlives the test.
class RoomSession : public ::testing::Test {
 protected:
  void TearDown() override { vcam_.stop(); }

  std::shared_ptr<room::fake::Room> join(std::string name = "studio",
                                         std::expected<void, std::string> close_outcome = {}) {
    auto room = std::make_shared<room::fake::Room>(std::move(name), std::move(close_outcome));
    client_->add_room(room);
    EXPECT_TRUE(vcam_.start("wss://media.test", "token-1"));
    return room;
  }

  // A persona video subscribed and its first frame through.
  std::shared_ptr<VideoTrack> pump_persona(room::fake::Room& room, std::string sid = "TR_v") {
    auto video = std::make_shared<VideoTrack>();
    room.subscribed(persona(), publication(std::move(sid)), video);
    EXPECT_TRUE(room.settle());
    EXPECT_TRUE(video->wait_reader());
    push(*video);
    return video;
  }

  void push(VideoTrack& video, std::uint32_t w = 1280, std::uint32_t h = 720) {
    // Advancing 40 ms, more than the 25 ms limit, makes every pushed frame reach the sink.
    clock_.advance(40ms);
    video.push(room::fake::make_frame(w, h));
    EXPECT_TRUE(video.settle());
  }

  Lines lines() const { return log_.messages("vcam_core"); }

  logging::Capture log_;
  std::shared_ptr<SinkRecord> record_ = std::make_shared<SinkRecord>();
  ManualClock clock_;
  std::shared_ptr<room::fake::Client> client_ = std::make_shared<room::fake::Client>();
  // Declared last so it is built after the record, clock and client it uses, and destroyed before
  // them.
  Vcam vcam_{std::make_unique<RecordingSink>(record_), client_, clock_.function()};
};

TEST_F(RoomSession, JoinsWithDefaultOptionsAndWaitsForThePersona) {
  join("studio");
  EXPECT_EQ(vcam_.status(), VcamState::WaitingForPersona{});
  EXPECT_EQ(lines(), Lines{"vcam: joined room studio"});
  ASSERT_EQ(client_->joins().size(), 1u);
  EXPECT_EQ(client_->joins()[0].address, "wss://media.test");
  EXPECT_EQ(client_->joins()[0].token, "token-1");
  EXPECT_TRUE(client_->joins()[0].options.auto_subscribe);
  EXPECT_EQ(record_->placeholder_count(), 1);  // the start's own stop
}

TEST_F(RoomSession, JoinFailureReportsTheErrorAndLeavesTheSlotEmpty) {
  // The next join on the client fails with this message.
  client_->add_failure("connection refused");
  auto started = vcam_.start("wss://unreachable.test", "t");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not join the room: connection refused");
  EXPECT_EQ(vcam_.status(), VcamState::Error{"could not join the room: connection refused"});
  // Stopping from the error state logs nothing and returns to Idle.
  vcam_.stop();
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
}

TEST_F(RoomSession, OnlyThePersonasVideoStartsAPump) {
  auto room = join();
  auto host = std::make_shared<Participant>("host", R"({"role":"host"})");
  auto guest = std::make_shared<Participant>("guest", "not json");
  auto late = std::make_shared<Participant>("late", R"({"role":"host"})");
  auto host_video = std::make_shared<VideoTrack>();
  auto guest_video = std::make_shared<VideoTrack>();
  auto late_video = std::make_shared<VideoTrack>();
  // A host, a guest with metadata that is not JSON, and the persona's audio track must all be
  // ignored.
  room->subscribed(host, publication("TR_h"), host_video);
  room->subscribed(guest, publication("TR_g"), guest_video);
  room->subscribed(persona(), publication("TR_a"), std::make_shared<AudioTrack>());
  room->subscribed(late, publication("TR_l"), late_video);
  ASSERT_TRUE(room->settle());
  // The persona test runs at subscription, so changing metadata afterwards does not start a pump
  // for this track.
  late->set_metadata(R"({"role":"persona"})");  // too late: the test ran at subscription
  // Unsubscribing a video that never had a pump changes nothing.
  room->unsubscribed(host, publication("TR_h"), host_video);
  ASSERT_TRUE(room->settle());

  EXPECT_EQ(
      host_video->streams_opened() + guest_video->streams_opened() + late_video->streams_opened(),
      0u);
  EXPECT_EQ(lines(), Lines{"vcam: joined room studio"});
  EXPECT_EQ(vcam_.status(), VcamState::WaitingForPersona{});

  auto video = pump_persona(*room);
  EXPECT_EQ(vcam_.status(), (VcamState::Streaming{1280, 720}));
  EXPECT_EQ(record_->push_count(), 1);
  EXPECT_EQ(lines(), (Lines{"vcam: joined room studio", "vcam: persona video subscribed (TR_v)",
                            "vcam: persona video 1280x720"}));
}

TEST_F(RoomSession, NewerPersonaVideoReplacesTheOlder) {
  auto room = join();
  auto first = pump_persona(*room, "TR_1");
  auto second = pump_persona(*room, "TR_2");
  // The newer persona video closes the older one's stream.
  EXPECT_EQ(first->open_streams(), 0u);
  EXPECT_EQ(second->open_streams(), 1u);
  // Unpublishing the old sid must not stop the pump, since it now reads TR_2.
  room->unpublished(persona(), publication("TR_1"));  // the old video no longer matches
  ASSERT_TRUE(room->settle());
  EXPECT_EQ(second->open_streams(), 1u);
  EXPECT_EQ(record_->push_count(), 2);
  EXPECT_EQ(lines(), (Lines{"vcam: joined room studio", "vcam: persona video subscribed (TR_1)",
                            "vcam: persona video 1280x720", "vcam: persona video subscribed (TR_2)",
                            "vcam: persona video 1280x720"}));
}

TEST_F(RoomSession, PersonaVideoGoneShowsPlaceholderAndWaits) {
  struct GoneCase {
    const char* name;
    bool unsubscribe;  // else unpublished
  };
  for (const GoneCase c : {GoneCase{"unsubscribed", true}, GoneCase{"unpublished", false}}) {
    SCOPED_TRACE(c.name);
    auto room = join();
    // Cleared after joining, so the expected lines start at the subscription.
    log_.clear();
    auto video = pump_persona(*room);
    const int placeholders = record_->placeholder_count();
    // A publication other than the pumped one is ignored.
    room->unpublished(persona(), publication("TR_other"));  // another publication: ignored
    if (c.unsubscribe) {
      room->unsubscribed(persona(), publication("TR_v"), video);
    } else {
      room->unpublished(persona(), publication("TR_v"));
    }
    // The second removal finds nothing to match, so only one placeholder is shown.
    room->unpublished(persona(), publication("TR_v"));  // nothing left to match
    ASSERT_TRUE(room->settle());
    EXPECT_EQ(video->open_streams(), 0u);
    EXPECT_EQ(record_->placeholder_count(), placeholders + 1);
    EXPECT_EQ(vcam_.status(), VcamState::WaitingForPersona{});
    EXPECT_EQ(lines(), (Lines{"vcam: persona video subscribed (TR_v)",
                              "vcam: persona video 1280x720", "vcam: persona video gone"}));
  }
}

TEST_F(RoomSession, DisconnectEndsTheTaskButTheNextStopLeavesTheRoom) {
  auto room = join();
  auto video = pump_persona(*room);
  const int placeholders = record_->placeholder_count();
  // Code 2 is the DuplicateIdentity reason.
  room->disconnected(2);
  ASSERT_TRUE(room->wait_reader_gone());
  EXPECT_EQ(video->open_streams(), 0u);
  EXPECT_EQ(record_->placeholder_count(), placeholders + 1);
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
  const auto records = log_.records();
  EXPECT_EQ(records.back().message, "vcam: disconnected: DuplicateIdentity");
  EXPECT_EQ(records.back().level, logging::Level::warn);
  // A disconnect ends the task without closing the room; only the next stop closes it.
  EXPECT_EQ(room->close_calls(), 0);

  vcam_.stop();
  EXPECT_EQ(room->close_calls(), 1);
  EXPECT_EQ(lines().back(), "vcam: left room");
}

TEST_F(RoomSession, EndOfEventsEndsTheTaskSilently) {
  auto room = join();
  room->end_events();
  ASSERT_TRUE(room->wait_reader_gone());
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
  // Two placeholders: one from the start's own stop and one when the task ends.
  EXPECT_EQ(record_->placeholder_count(), 2);
  EXPECT_EQ(lines(), Lines{"vcam: joined room studio"});
}

TEST_F(RoomSession, StopDuringPumpingCancelsEverythingAndLeaves) {
  auto room = join();
  auto video = pump_persona(*room);
  auto rx = vcam_.subscribe();
  vcam_.stop();
  EXPECT_EQ(video->open_streams(), 0u);
  // A timeout of zero shows the room's reader was already gone when stop returned.
  EXPECT_TRUE(room->wait_reader_gone(0ms));  // already released when stop returned
  EXPECT_EQ(room->close_calls(), 1);
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
  // The only change after subscribing is the stop's own Idle.
  EXPECT_EQ(rx.changed(std::stop_token{}), rt::WatchResult::changed);
  EXPECT_FALSE(rx.has_changed());  // nothing from the task came after the stop's Idle
  EXPECT_EQ(lines().back(), "vcam: left room");
  // Frames and events after the stop reach nobody.
  video->push(room::fake::make_frame(1280, 720));
  room->disconnected(1);
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
}

TEST_F(RoomSession, StopGoesOnWhenClosingTheRoomFails) {
  auto room = join("studio", std::unexpected(std::string("already gone")));
  vcam_.stop();
  // Closing fails, yet stop still logs leaving and reaches Idle.
  EXPECT_EQ(room->close_calls(), 1);
  EXPECT_EQ(lines().back(), "vcam: left room");
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
}

TEST_F(RoomSession, StartWhilePumpingLeavesTheOldRoomFirst) {
  auto first = join("first");
  auto video = pump_persona(*first);
  log_.clear();
  auto second = join("second");
  // A start while pumping closes the old room and its video stream before joining the next room.
  EXPECT_EQ(first->close_calls(), 1);
  EXPECT_EQ(video->open_streams(), 0u);
  EXPECT_EQ(lines(), (Lines{"vcam: left room", "vcam: joined room second"}));
  EXPECT_EQ(vcam_.status(), VcamState::WaitingForPersona{});
}

TEST_F(RoomSession, OverlappingStartsKeepOneSession) {
  auto a = std::make_shared<room::fake::Room>("a");
  auto b = std::make_shared<room::fake::Room>("b");
  client_->add_room(a);
  client_->add_room(b);
  // Two starts race; the fake client hands rooms a and b out in order.
  auto one = rt::spawn([this](std::stop_token) { return vcam_.start("wss://x", "t1"); });
  auto two = rt::spawn([this](std::stop_token) { return vcam_.start("wss://x", "t2"); });
  EXPECT_TRUE(one.join());
  EXPECT_TRUE(two.join());
  // Both starts succeed, and whichever ran second closed the room the first had joined.
  EXPECT_EQ(a->close_calls() + b->close_calls(), 1);  // the earlier one was left
  vcam_.stop();
  EXPECT_EQ(a->close_calls(), 1);
  EXPECT_EQ(b->close_calls(), 1);
}

// Starts and a stop issued in that order end as the stop says, even when
// their threads come to run in the opposite order.
TEST_F(RoomSession, CommandsTakeEffectInIssueOrder) {
  auto a = std::make_shared<room::fake::Room>("a");
  auto b = std::make_shared<room::fake::Room>("b");
  client_->add_room(a);
  client_->add_room(b);
  // Turns are taken in issue order: start a, start b, then stop.
  Vcam::Turn start_a = vcam_.queue_command();
  Vcam::Turn start_b = vcam_.queue_command();
  Vcam::Turn stop = vcam_.queue_command();
  auto stopping =
      rt::spawn([&, turn = std::move(stop)](std::stop_token) mutable { vcam_.stop(turn); });
  auto second = rt::spawn([&, turn = std::move(start_b)](std::stop_token) mutable {
    return vcam_.start(turn, "wss://x", "t2");
  });
  // The stop and the second start are spawned first and given time to wait for their turns before
  // the first start is spawned.
  std::this_thread::sleep_for(10ms);
  auto first = rt::spawn([&, turn = std::move(start_a)](std::stop_token) mutable {
    return vcam_.start(turn, "wss://x", "t1");
  });
  EXPECT_TRUE(first.join());
  EXPECT_TRUE(second.join());
  stopping.join();
  // Joins happen in turn order, t1 then t2, whatever order the threads ran in.
  ASSERT_EQ(client_->joins().size(), 2u);
  EXPECT_EQ(client_->joins()[0].token, "t1");
  EXPECT_EQ(client_->joins()[1].token, "t2");
  EXPECT_EQ(a->close_calls(), 1);
  EXPECT_EQ(b->close_calls(), 1);
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
  EXPECT_EQ(lines().back(), "vcam: left room");
}

TEST_F(RoomSession, ThrowingOutputEndsThePumpAndPoisonsTheSink) {
  auto room = join();
  auto video = pump_persona(*room);
  {
    // Set under the record's mutex because the pump reads it from its own thread.
    std::lock_guard lock(record_->mutex);
    record_->throw_on_push = true;
  }
  clock_.advance(40ms);
  video->push(room::fake::make_frame(1280, 720));
  // The throwing push ends the pump, which closes its stream.
  ASSERT_TRUE(video->wait_no_streams());
  const int placeholders = record_->placeholder_count();

  // Removing the dead video moves the state back to waiting, since the persona is still published.
  room->unsubscribed(persona(), publication("TR_v"), video);
  ASSERT_TRUE(room->settle());
  EXPECT_EQ(vcam_.status(), VcamState::WaitingForPersona{});  // still published
  auto replacement = pump_persona(*room, "TR_w");
  EXPECT_EQ(vcam_.status(), (VcamState::Streaming{1280, 720}));
  vcam_.stop();
  // Once the sink is poisoned, stop's placeholder and the replacement's pushes are skipped, so
  // only the first frame was pushed.
  EXPECT_EQ(record_->placeholder_count(), placeholders);  // every later call skipped
  EXPECT_EQ(record_->push_count(), 1);
  EXPECT_EQ(vcam_.status(), VcamState::Idle{});
}

}  // namespace
}  // namespace vcam
