// The room client's streams and the scripted and unavailable clients.
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/room/fake/fake_room.hpp"
#include "platform/room/unavailable/unavailable_client.hpp"
#include "platform/runtime/task.hpp"

namespace room {
namespace {

// Each push replaces the unread frame, so 251 pushes drop 250 frames and only the last one stays,
// with width 2 × 251 = 502. Warnings come at the 1st, 100th and 200th drop; a 300th drop never
// happens, so there are three lines.
TEST(FrameStream, KeepsOnlyTheNewestFrameAndLogsDropsFirstAndEveryHundredth) {
  logging::Capture log;
  auto queue = std::make_shared<FrameQueue>();
  VideoStream stream(queue);
  for (std::uint32_t i = 1; i <= 251; ++i)
    queue->push(fake::make_frame(2 * i, 2));
  EXPECT_EQ(queue->dropped(), 250u);
  // A default stop_token never fires; next returns at once because a frame is queued.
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
  // wait_reader returns once the reader is blocked in next, so the stop below hits a real wait.
  ASSERT_TRUE(track->wait_reader());
  reader.request_stop();
  EXPECT_FALSE(reader.join());

  track->push(fake::make_frame(4, 4));
  // The end comes after the push, so the queued frame is delivered before the stream reports its
  // end.
  track->end_streams();
  EXPECT_TRUE(stream->next(std::stop_token{}));  // what was queued still comes
  EXPECT_FALSE(stream->next(std::stop_token{}));
  // Dropping the last handle closes the stream: open_streams falls to 0, while streams_opened
  // still counts the one ever opened.
  stream.reset();
  EXPECT_EQ(track->open_streams(), 0u);
  EXPECT_EQ(track->streams_opened(), 1u);
  track->push(fake::make_frame(4, 4));  // reaches nobody
}

// A decoder's picture read in place: its planes are the caller's, held until
// the last frame that reads them goes, and a copy shares none of it.
TEST(I420Buffer, WrapReadsThePlanesInPlaceUntilTheLastHolderGoes) {
  // 5 x 3 with padded rows: Y stride 8, chroma 3 x 2 with stride 4.
  struct Planes {
    // The chroma planes are 3 × 2, i.e. (5 + 1) / 2 wide and (3 + 1) / 2 high, with rows padded to
    // stride 4. The Y plane is 5 × 3 with stride 8.
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(8 * 3, 16);
    std::vector<std::uint8_t> u = std::vector<std::uint8_t>(4 * 2, 100);
    std::vector<std::uint8_t> v = std::vector<std::uint8_t>(4 * 2, 200);
  };
  auto planes = std::make_shared<Planes>();
  // The offset is 8 × 2 + 4: row 2 at stride 8, column 4.
  planes->y[8 * 2 + 4] = 235;  // last row's last pixel
  const std::weak_ptr<Planes> watch = planes;
  auto wrapped =
      I420Buffer::wrap(5, 3, planes->y.data(), 8, planes->u.data(), 4, planes->v.data(), 4, planes);
  const auto* y = planes->y.data();
  // After this reset only the wrapped buffer holds the planes, so `watch` must still be alive.
  planes.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(wrapped->width(), 5u);
  EXPECT_EQ(wrapped->height(), 3u);
  EXPECT_EQ(wrapped->data_y(), y);
  EXPECT_EQ(wrapped->stride_y(), 8u);
  EXPECT_EQ(wrapped->stride_u(), 4u);
  // The buffer is already I420, so to_i420 returns the same object.
  EXPECT_EQ(wrapped->to_i420().get(), wrapped.get());

  const auto copied = wrapped->copy();
  EXPECT_NE(copied->data_y(), wrapped->data_y());
  // The copy is read at the source's offsets: Y row 2, column 4 at stride 8, and chroma row 1,
  // column 2 at stride 4.
  EXPECT_EQ(copied->data_y()[8 * 2 + 4], 235);
  EXPECT_EQ(copied->data_u()[4 + 2], 100);
  EXPECT_EQ(copied->data_v()[4 + 2], 200);
  // The chroma planes are uniform, so any scaled sample is still 100.
  const auto scaled = wrapped->crop_and_scale(2, 2);
  EXPECT_EQ(scaled->data_u()[0], 100);

  std::shared_ptr<const VideoFrameBuffer> held = wrapped;  // as a frame carries it
  wrapped.reset();
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(copied->data_y()[0], 16);  // the copy outlives the planes
}

TEST(I420Buffer, WrapRefusesStridesNarrowerThanThePlanes) {
  std::vector<std::uint8_t> bytes(64);
  // The frame is 4 × 2, so Y needs a stride of at least 4 and each chroma plane at least 2. Each
  // tuple makes exactly one stride one too small.
  for (const auto& [y, u, v] : {std::tuple{3u, 2u, 2u}, {4u, 1u, 2u}, {4u, 2u, 1u}}) {
    EXPECT_THROW(I420Buffer::wrap(4, 2, bytes.data(), y, bytes.data(), u, bytes.data(), v, nullptr),
                 std::invalid_argument);
  }
}

TEST(EventStream, DeliversInOrderThenEnds) {
  auto [sender, stream] = event_channel();
  sender.send(Disconnected{3});
  sender.send(TrackUnpublished{std::make_shared<fake::Publication>("TR_x"), nullptr});
  sender.end();
  // end() closes the channel, so later sends are dropped and next returns empty after the two
  // queued events.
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
  // wait_idle returns once the reader is blocked in next, within the fake's wait limit.
  ASSERT_TRUE(sender.wait_idle(fake::WAIT_LIMIT));
  reader.request_stop();
  EXPECT_FALSE(reader.join());
}

TEST(FakeClient, HandsOutScriptedOutcomesInOrder) {
  fake::Client client;
  // The room is built with an error as its second argument, and close() returns that failure
  // below.
  auto studio = std::make_shared<fake::Room>("studio", std::unexpected(std::string("no")));
  client.add_failure("401 Unauthorized");
  client.add_room(studio);

  // Scripted outcomes are used in the order they were added: the failure first, then the room. A
  // third join finds nothing left.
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
  // joins() records every attempt, failed ones included.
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
