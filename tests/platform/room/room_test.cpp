// The room client's streams and the scripted and unavailable clients.
#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/room/fake/fake_room.hpp"
#include "platform/room/unavailable/unavailable_client.hpp"
#include "platform/runtime/task.hpp"

namespace room {
namespace {

TEST(FrameStream, KeepsOnlyTheNewestFrameAndLogsDropsFirstAndEveryHundredth) {
  logging::Capture log;
  auto queue = std::make_shared<FrameQueue>();
  VideoStream stream(queue);
  for (std::uint32_t i = 1; i <= 251; ++i)
    queue->push(fake::make_frame(2 * i, 2));
  EXPECT_EQ(queue->dropped(), 250u);
  auto frame = stream.next(std::stop_token{});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer->width(), 502u);
  const auto lines = log.records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "native video stream queue overflow; dropped 1 queued frames");
  EXPECT_EQ(lines[1].message, "native video stream queue overflow; dropped 100 queued frames");
  EXPECT_EQ(lines[2].message, "native video stream queue overflow; dropped 200 queued frames");
  EXPECT_EQ(lines[0].level, logging::Level::warn);
  EXPECT_TRUE(lines[0].target.starts_with("livekit"));
}

TEST(FrameStream, WaitingWakesOnStopAndTheEndComesOnlyAfterClosing) {
  auto track = std::make_shared<fake::VideoTrack>();
  auto stream = track->open_stream();
  auto reader = rt::spawn([&](std::stop_token stop) { return stream->next(stop).has_value(); });
  ASSERT_TRUE(track->wait_reader());
  reader.request_stop();
  EXPECT_FALSE(reader.join());

  track->push(fake::make_frame(4, 4));
  track->end_streams();
  EXPECT_TRUE(stream->next(std::stop_token{}));  // what was queued still comes
  EXPECT_FALSE(stream->next(std::stop_token{}));
  stream.reset();
  EXPECT_EQ(track->open_streams(), 0u);
  EXPECT_EQ(track->streams_opened(), 1u);
  track->push(fake::make_frame(4, 4));  // reaches nobody
}

TEST(EventStream, DeliversInOrderThenEnds) {
  auto [sender, stream] = event_channel();
  sender.send(Disconnected{3});
  sender.send(TrackUnpublished{std::make_shared<fake::Publication>("TR_x"), nullptr});
  sender.end();
  sender.send(Disconnected{4});  // after the end: dropped
  auto first = stream.next(std::stop_token{});
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Disconnected>(*first).reason, 3u);
  auto second = stream.next(std::stop_token{});
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<TrackUnpublished>(*second).publication->sid(), "TR_x");
  EXPECT_FALSE(stream.next(std::stop_token{}));
}

TEST(EventStream, WaitingWakesOnStop) {
  auto [sender, stream] = event_channel();
  auto reader = rt::spawn([&](std::stop_token stop) { return stream.next(stop).has_value(); });
  ASSERT_TRUE(sender.wait_idle(fake::WAIT_LIMIT));
  reader.request_stop();
  EXPECT_FALSE(reader.join());
}

TEST(FakeClient, HandsOutScriptedOutcomesInOrder) {
  fake::Client client;
  auto studio = std::make_shared<fake::Room>("studio", std::unexpected(std::string("no")));
  client.add_failure("401 Unauthorized");
  client.add_room(studio);

  auto failed = client.join("wss://a", "t", ConnectOptions{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "401 Unauthorized");
  auto joined = client.join("wss://b", "t", ConnectOptions{});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->room->name(), "studio");
  EXPECT_FALSE(joined->room->close());
  EXPECT_EQ(studio->close_calls(), 1);
  auto none = client.join("wss://c", "t", ConnectOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no scripted room");
  EXPECT_EQ(client.joins().size(), 3u);
}

TEST(UnavailableClient, JoinAlwaysFails) {
  auto client = make_unavailable_client();
  auto joined = client->join("wss://media.test", "token", ConnectOptions{});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "no media-room client in this build");
}

}  // namespace
}  // namespace room
