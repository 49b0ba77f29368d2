// The client against the LiveKit-protocol test server, whose WebRTC side is
// another implementation than ours: joins, decoded persona video, persona
// audio, an ICE-lite server, refused joins, unpublish and republish, the
// server's leave, nothing left behind by repeated joins, wss and its
// certificate checks.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "platform/log/log.hpp"
#include "platform/room/livekit/livekit.hpp"
#include "test_server.hpp"

namespace {

using lktest::TestServer;
using nlohmann::json;

using lktest::with_limit;

std::optional<room::RoomEvent> next_event(room::EventStream& events,
                                          std::chrono::seconds limit = lktest::WAIT_LIMIT) {
  return with_limit(limit, [&](std::stop_token stop) { return events.next(stop); });
}

std::optional<room::VideoFrame> next_frame(room::VideoStream& stream,
                                           std::chrono::seconds limit = lktest::WAIT_LIMIT) {
  return with_limit(limit, [&](std::stop_token stop) { return stream.next(stop); });
}

// Waits for a frame of the given size (a new size may take a few frames).
bool frame_of_size(room::VideoStream& stream, std::uint32_t width, std::uint32_t height) {
  for (int i = 0; i < 200; ++i) {
    auto frame = next_frame(stream);
    if (!frame)
      return false;
    if (frame->buffer->width() == width && frame->buffer->height() == height)
      return true;
  }
  return false;
}

class LivekitServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.started())
      GTEST_SKIP() << "the test server did not start";
  }

  std::string publish(json command = {}) {
    const std::size_t from = server_.report_count();
    command["cmd"] = "publish";
    server_.command(command);
    auto published = server_.wait_event("published", from);
    return published ? (*published)["track"].get<std::string>() : std::string();
  }

  std::expected<room::JoinedRoom, std::string> join(std::string token = {}) {
    if (token.empty())
      token = lktest::mint_token("viewer", "room-1");
    return client_->join(server_.address(), token, room::ConnectOptions{});
  }

  // Every case: an error report (a bad request, an encoder that ended) is a
  // failure even when the case's own checks passed.
  void TearDown() override {
    for (const json& report : server_.reports())
      EXPECT_NE(report.value("event", ""), "error") << report.dump();
  }

  TestServer server_;
  std::shared_ptr<room::Client> client_ = room::make_livekit_client();
};

class LivekitCodecTest : public LivekitServerTest,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(LivekitCodecTest, JoinsAndDecodesThePersonaVideo) {
  const std::string track = publish({{"codec", GetParam()}, {"width", 640}, {"height", 360}});
  ASSERT_FALSE(track.empty());
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->room->name(), "room-1");

  auto event = next_event(joined->events);
  ASSERT_TRUE(event);
  auto* subscribed = std::get_if<room::TrackSubscribed>(&*event);
  ASSERT_NE(subscribed, nullptr);
  EXPECT_EQ(subscribed->publication->sid(), track);
  EXPECT_EQ(subscribed->participant->metadata(), R"({"role":"persona"})");
  ASSERT_EQ(subscribed->track->kind(), room::TrackKind::video);
  auto video = std::static_pointer_cast<room::RemoteVideoTrack>(subscribed->track);
  auto stream = video->open_stream();
  EXPECT_TRUE(frame_of_size(*stream, 640, 360));
  // Frames read the decoder's pictures in place; one kept past the room's
  // end (stream and pipeline gone) is checked below.
  auto kept = next_frame(*stream);
  ASSERT_TRUE(kept);

  auto joined_report = server_.wait_event("joined");
  ASSERT_TRUE(joined_report);
  EXPECT_EQ((*joined_report)["protocol"], "17");
  EXPECT_EQ((*joined_report)["auto_subscribe"], "1");

  ASSERT_TRUE(joined->room->close());
  auto leave = server_.wait_event("client_leave");
  ASSERT_TRUE(leave);
  EXPECT_EQ((*leave)["reason"], 1);
  for (const json& report : server_.reports()) {
    if (report.value("event", "") == "client_trickle") {
      EXPECT_TRUE(report["sdpMid"].is_string()) << report.dump();
    }
  }

  stream.reset();
  video.reset();
  event.reset();
  { const room::JoinedRoom gone = std::move(*joined); }
  const auto picture = kept->buffer->to_i420()->copy();
  ASSERT_EQ(picture->width(), 640u);
  ASSERT_EQ(picture->height(), 360u);
  // The ball pattern's corner is black: video-range luma near 16, chroma near 128.
  EXPECT_NEAR(picture->data_y()[0], 16, 8);
  EXPECT_NEAR(picture->data_u()[0], 128, 8);
  EXPECT_NEAR(picture->data_v()[picture->stride_v() * 179 + 319], 128, 8);
}

}  // namespace

namespace {

template <class Event>
Event expect_event(room::EventStream& events) {
  auto event = next_event(events);
  if (!event) {
    ADD_FAILURE() << "no event";
    return {};
  }
  auto* wanted = std::get_if<Event>(&*event);
  if (wanted == nullptr) {
    ADD_FAILURE() << "another event (index " << event->index() << ")";
    return {};
  }
  return *wanted;
}

std::unique_ptr<room::VideoStream> stream_of(const room::TrackSubscribed& event) {
  if (!event.track || event.track->kind() != room::TrackKind::video)
    return nullptr;
  return std::static_pointer_cast<room::RemoteVideoTrack>(event.track)->open_stream();
}

// A join between two of the sender's keyframes: the first picture need not
// wait for the next one. A keyframe is asked of the encoder (by the server's
// forwarder, which starts a stream only at a keyframe, or by the client's
// PLI) and the encoder answers. The regular keyframes are too far apart here
// to come instead.
TEST_P(LivekitCodecTest, FirstPictureDoesNotWaitForTheNextRegularKeyframe) {
  const std::size_t from = server_.report_count();
  const std::string track = publish({{"codec", GetParam()}, {"keyframe_interval", 1'000'000}});
  ASSERT_FALSE(track.empty());
  // The encoder's first frame, a keyframe, has gone by before the join.
  ASSERT_TRUE(server_.wait_for(
      [&](const json& r) { return r.value("event", "") == "first_rtp" && r["track"] == track; },
      from));
  const std::size_t joining = server_.report_count();
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto stream = stream_of(expect_event<room::TrackSubscribed>(joined->events));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(next_frame(*stream));
  auto asked = server_.wait_for(
      [&](const json& r) {
        const std::string event = r.value("event", "");
        return (event == "keyframe_request" || event == "pli") && r["track"] == track;
      },
      joining);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(joined->room->close());
}

INSTANTIATE_TEST_SUITE_P(Codecs, LivekitCodecTest, ::testing::Values("VP8", "H264"));

TEST_F(LivekitServerTest, UnpublishedVideoGoesAndARepublishedOneFlowsAgain) {
  const std::string first = publish();
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto subscribed = expect_event<room::TrackSubscribed>(joined->events);
  ASSERT_TRUE(subscribed.publication);
  EXPECT_EQ(subscribed.publication->sid(), first);
  auto stream = stream_of(subscribed);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frame_of_size(*stream, 640, 360));

  const std::size_t before_unpublish = server_.report_count();
  server_.command({{"cmd", "unpublish"}, {"track", first}});
  auto unsubscribed = expect_event<room::TrackUnsubscribed>(joined->events);
  // As the real server: the m-line stays in the bundle (port 9, not the
  // rejecting port 0), inactive and without msid.
  auto offer = server_.wait_for(
      [](const json& r) { return r.value("event", "") == "offer" && r["tracks"].empty(); },
      before_unpublish);
  ASSERT_TRUE(offer);
  const std::string sdp = (*offer)["sdp"];
  const std::string video = sdp.substr(sdp.find("m=video"));
  EXPECT_TRUE(video.starts_with("m=video 9 ")) << video;
  EXPECT_NE(video.find("a=inactive"), std::string::npos) << video;
  EXPECT_EQ(video.find("a=msid"), std::string::npos) << video;
  ASSERT_TRUE(unsubscribed.publication);
  EXPECT_EQ(unsubscribed.publication->sid(), first);
  auto unpublished = expect_event<room::TrackUnpublished>(joined->events);
  ASSERT_TRUE(unpublished.publication);
  EXPECT_EQ(unpublished.publication->sid(), first);

  // The server reuses the inactive m-line for the next track (another codec
  // here), on the same connection: its subscription is the next event.
  const std::size_t before_republish = server_.report_count();
  const std::string second = publish({{"codec", "H264"}, {"width", 320}, {"height", 240}});
  auto again = expect_event<room::TrackSubscribed>(joined->events);
  ASSERT_TRUE(again.publication);
  EXPECT_EQ(again.publication->sid(), second);
  auto second_stream = stream_of(again);
  ASSERT_TRUE(second_stream);
  EXPECT_TRUE(frame_of_size(*second_stream, 320, 240));
  auto reused = server_.wait_for(
      [](const json& r) { return r.value("event", "") == "offer" && !r["tracks"].empty(); },
      before_republish);
  ASSERT_TRUE(reused);
  const std::string reused_sdp = (*reused)["sdp"];
  EXPECT_EQ(reused_sdp.find("m=video"), sdp.find("m=video"));
  EXPECT_EQ(reused_sdp.find("m=video", reused_sdp.find("m=video") + 1), std::string::npos);
  EXPECT_FALSE(server_.wait_event("joined", before_republish, std::chrono::seconds(0)));
  EXPECT_TRUE(joined->room->close());
}

TEST_F(LivekitServerTest, PersonaAudioIsSubscribedAndLeavesTheVideoAlone) {
  const std::string video = publish();
  const std::string audio = publish({{"codec", "OPUS"}});
  ASSERT_FALSE(audio.empty());
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  std::map<std::string, room::TrackSubscribed> subscribed;  // by publication
  for (int i = 0; i < 2; ++i) {
    auto event = expect_event<room::TrackSubscribed>(joined->events);
    ASSERT_TRUE(event.publication && event.track && event.participant);
    EXPECT_EQ(event.participant->metadata(), R"({"role":"persona"})");
    subscribed[event.publication->sid()] = event;
  }
  ASSERT_TRUE(subscribed.contains(audio) && subscribed.contains(video));
  EXPECT_EQ(subscribed[audio].track->kind(), room::TrackKind::audio);
  auto stream = stream_of(subscribed[video]);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frame_of_size(*stream, 640, 360));

  // The audio going (its m-line turns inactive) does not end the video.
  const std::size_t before_removal = server_.report_count();
  server_.command({{"cmd", "unpublish"}, {"track", audio}});
  auto unsubscribed = expect_event<room::TrackUnsubscribed>(joined->events);
  ASSERT_TRUE(unsubscribed.publication);
  EXPECT_EQ(unsubscribed.publication->sid(), audio);
  auto unpublished = expect_event<room::TrackUnpublished>(joined->events);
  ASSERT_TRUE(unpublished.publication);
  EXPECT_EQ(unpublished.publication->sid(), audio);
  ASSERT_TRUE(server_.wait_event("answer", before_removal));
  // Frames keep coming well after the removal has been negotiated.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(next_frame(*stream, std::chrono::seconds(2))) << "frame " << i;

  // Audio again, on the audio's old m-line: subscribed, and the video goes on
  // on the same connection with no event of its own.
  const std::size_t before_republish = server_.report_count();
  const std::string again = publish({{"codec", "OPUS"}});
  auto resubscribed = expect_event<room::TrackSubscribed>(joined->events);
  ASSERT_TRUE(resubscribed.publication && resubscribed.track);
  EXPECT_EQ(resubscribed.publication->sid(), again);
  EXPECT_EQ(resubscribed.track->kind(), room::TrackKind::audio);
  ASSERT_TRUE(server_.wait_event("answer", before_republish));
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(next_frame(*stream, std::chrono::seconds(2))) << "frame " << i;
  EXPECT_FALSE(next_event(joined->events, std::chrono::seconds(1)));
  EXPECT_FALSE(server_.wait_event("joined", before_republish, std::chrono::seconds(0)));
  EXPECT_TRUE(joined->room->close());
}

// The real server is an ICE-lite agent: the client must take the controlling
// role for the connection to come up.
TEST_F(LivekitServerTest, JoinsAnIceLiteServer) {
  server_.command({{"cmd", "ice_lite"}});
  ASSERT_TRUE(server_.wait_event("ice_lite"));
  const std::string track = publish();
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto offer = server_.wait_event("offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["iceLite"], true);
  auto subscribed = expect_event<room::TrackSubscribed>(joined->events);
  ASSERT_TRUE(subscribed.publication);
  EXPECT_EQ(subscribed.publication->sid(), track);
  auto stream = stream_of(subscribed);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(frame_of_size(*stream, 640, 360));
  EXPECT_TRUE(joined->room->close());
}

// The room goes at once, its tracks with it: no "unsubscribed" first, which
// would look like the persona going while the room stays.
TEST_F(LivekitServerTest, ServerLeaveBecomesDisconnectedWithItsReason) {
  publish();
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  expect_event<room::TrackSubscribed>(joined->events);
  server_.command({{"cmd", "leave"}, {"reason", 2}});
  auto disconnected = expect_event<room::Disconnected>(joined->events);
  EXPECT_EQ(disconnected.reason, 2u);
  EXPECT_FALSE(next_event(joined->events));  // the stream ended
  EXPECT_TRUE(joined->room->close());
}

// Getting back after a loss uses the server's newest token: the join's own
// has expired by then (the server's clock leeway is off here).
class LivekitReconnectTest : public LivekitServerTest {
 protected:
  void SetUp() override {
    LivekitServerTest::SetUp();
    if (IsSkipped())
      return;
    server_.command({{"cmd", "tokens"}, {"leeway", 0}});
    ASSERT_TRUE(server_.wait_event("tokens"));
    ASSERT_FALSE(publish().empty());
    joined_ = join(lktest::mint_token("viewer", "room-1", "devkey", "secret", 1));
    ASSERT_TRUE(joined_) << joined_.error();
    stream_ = stream_of(expect_event<room::TrackSubscribed>(joined_->events));
    ASSERT_TRUE(stream_);
    ASSERT_TRUE(frame_of_size(*stream_, 640, 360));
    // Whole seconds: expired once two have begun since it was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }

  // Frames flow (again). The test server's ICE restart stops its sending
  // until the new checks succeed (a few hundred ms here); a broken resume
  // stops the frames for good.
  void expect_frames_flow() {
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(next_frame(*stream_, std::chrono::seconds(2))) << "frame " << i;
  }

  // A full rejoin, on a new join at the server: the tracks come back on the
  // new connection into the same streams, with no event (the camera keeps
  // its picture).
  void expect_joined_again(std::size_t from) {
    ASSERT_TRUE(server_.wait_event("joined", from));
    expect_frames_flow();
    EXPECT_FALSE(next_event(joined_->events, std::chrono::seconds(1)));
    expect_no_refusal();
  }

  void expect_no_refusal() {
    for (const json& report : server_.reports())
      EXPECT_NE(report.value("event", ""), "rejected") << report.dump();
  }

  std::expected<room::JoinedRoom, std::string> joined_ = std::unexpected("not joined");
  std::unique_ptr<room::VideoStream> stream_;
};

// A lost signalling socket is resumed: the same participant, an ICE restart,
// the tracks and their frames kept, no event at all.
TEST_F(LivekitReconnectTest, DroppedSocketIsResumedAndTheFramesGoOn) {
  const auto first = server_.wait_event("joined");
  ASSERT_TRUE(first);
  const std::size_t from = server_.report_count();
  server_.command({{"cmd", "drop"}});
  auto resumed = server_.wait_event("resumed", from);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["sid"], (*first)["sid"]);
  EXPECT_EQ((*resumed)["reason"], "1");  // signalling lost
  auto restart = server_.wait_for(
      [](const json& r) { return r.value("event", "") == "offer" && r["iceRestart"] == true; },
      from);
  ASSERT_TRUE(restart);
  ASSERT_TRUE(server_.wait_for(
      [&](const json& r) {
        return r.value("event", "") == "answer" && r["id"] == (*restart)["id"];
      },
      from));
  expect_frames_flow();
  EXPECT_FALSE(next_event(joined_->events, std::chrono::seconds(1)));
  expect_no_refusal();
  EXPECT_TRUE(joined_->room->close());
}

// Where the server cannot resume (the participant has gone), a full rejoin.
TEST_F(LivekitReconnectTest, UnresumableSessionIsJoinedAgain) {
  server_.command({{"cmd", "resume_window"}, {"seconds", 0}});
  ASSERT_TRUE(server_.wait_event("resume_window"));
  const std::size_t from = server_.report_count();
  server_.command({{"cmd", "drop"}});
  ASSERT_TRUE(server_.wait_event("resume_refused", from));
  expect_joined_again(from);
  EXPECT_TRUE(joined_->room->close());
}

// The server's leave asking for a new join (action RECONNECT). The carried
// tracks are the same publications: the audio, unpublished later, goes with
// that publication's events.
TEST_F(LivekitReconnectTest, ServerAskedRejoinUsesTheNewestToken) {
  const std::string audio = publish({{"codec", "OPUS"}});
  auto audio_subscribed = expect_event<room::TrackSubscribed>(joined_->events);
  ASSERT_TRUE(audio_subscribed.publication);
  EXPECT_EQ(audio_subscribed.publication->sid(), audio);
  const std::size_t from = server_.report_count();
  server_.command({{"cmd", "leave"}, {"reason", 3}, {"action", 2}});
  expect_joined_again(from);
  server_.command({{"cmd", "unpublish"}, {"track", audio}});
  expect_event<room::TrackUnsubscribed>(joined_->events);
  auto unpublished = expect_event<room::TrackUnpublished>(joined_->events);
  ASSERT_TRUE(unpublished.publication);
  EXPECT_EQ(unpublished.publication, audio_subscribed.publication);
  expect_frames_flow();
  EXPECT_TRUE(joined_->room->close());
}

TEST_F(LivekitServerTest, ResizedVideoArrivesInItsNewSize) {
  const std::string track = publish();
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto stream = stream_of(expect_event<room::TrackSubscribed>(joined->events));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frame_of_size(*stream, 640, 360));
  server_.command({{"cmd", "resize"}, {"track", track}, {"width", 480}, {"height", 270}});
  EXPECT_TRUE(frame_of_size(*stream, 480, 270));
}

// A simulcast track reaches the subscriber one layer at a time; a switch is
// a new size in the same stream (rewritten numbering and picture ids), with
// no new subscription and no rejoin.
TEST_F(LivekitServerTest, SimulcastLayerSwitchIsASizeChangeInOneStream) {
  const std::string track = publish({{"layers", json::array({{{"width", 320}, {"height", 180}},
                                                             {{"width", 640}, {"height", 360}}})}});
  ASSERT_FALSE(track.empty());
  auto joined = join();
  ASSERT_TRUE(joined) << joined.error();
  auto stream = stream_of(expect_event<room::TrackSubscribed>(joined->events));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frame_of_size(*stream, 640, 360));  // the highest layer first
  for (const auto& [layer, width, height] : {std::tuple{0, 320u, 180u}, {1, 640u, 360u}}) {
    const std::size_t from = server_.report_count();
    server_.command({{"cmd", "layer"}, {"track", track}, {"layer", layer}});
    EXPECT_TRUE(frame_of_size(*stream, width, height)) << "layer " << layer;
    EXPECT_TRUE(server_.wait_for(
        [&](const json& r) {
          return r.value("event", "") == "layer_switched" && r["layer"] == layer;
        },
        from));
  }
  const auto reports = server_.reports();
  EXPECT_EQ(
      std::ranges::count_if(reports, [](const json& r) { return r.value("event", "") == "offer"; }),
      1);  // no renegotiation
  EXPECT_TRUE(joined->room->close());
}

struct RefusedCase {
  const char* name;
  std::string token;
  std::string expected;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class LivekitRefusedTest : public LivekitServerTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LivekitRefusedTest, SaysWhyTheServerRefused) {
  const RefusedCase& c = GetParam();
  logging::Capture capture;
  auto joined = join(c.token);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), c.expected);
  for (const auto& message : capture.messages()) {
    EXPECT_EQ(message.find(c.token), std::string::npos) << "the token was logged";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, LivekitRefusedTest,
    ::testing::Values(
        RefusedCase{"WrongSecret", lktest::mint_token("viewer", "room-1", "devkey", "wrong"),
                    "the room server refused the connection: 401 Unauthorized: invalid "
                    "authorization token: go-jose/go-jose: error in cryptographic primitive"},
        RefusedCase{"UnknownKey", lktest::mint_token("viewer", "room-1", "otherkey", "secret"),
                    "the room server refused the connection: 401 Unauthorized: invalid API key"},
        RefusedCase{"NoRoomJoin",
                    lktest::mint_token("viewer", "room-1", "devkey", "secret", 600, false),
                    "the room server refused the connection: 401 Unauthorized: no permissions "
                    "to access the room"},
        RefusedCase{"Garbage", "not-a-token",
                    "the room server refused the connection: 401 Unauthorized: invalid "
                    "authorization token"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LivekitServerTest, JoinThatDoesNotCompleteFailsInBoundedTime) {
  server_.command({{"cmd", "stall"}});
  ASSERT_TRUE(server_.wait_event("stalled"));
  auto client = room::make_livekit_client({.join_timeout = std::chrono::seconds(2)});
  auto joined = client->join(server_.address(), lktest::mint_token("viewer", "room-1"), {});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "the room did not connect within 2 s (waiting for the server's offer)");
  // Nothing stays: the server sees the socket close.
  EXPECT_TRUE(server_.wait_event("closed"));
}

TEST_F(LivekitServerTest, UnreachableAddressSaysSo) {
  // The server's port once it has gone: nothing listens there.
  const std::string address = server_.address();
  const int port = server_.port();
  server_.command({{"cmd", "quit"}});
  ASSERT_FALSE(server_.wait_event("never", 0, std::chrono::seconds(1)));
  auto joined = client_->join(address, lktest::mint_token("viewer", "room-1"), {});
  ASSERT_FALSE(joined);
  EXPECT_TRUE(
      joined.error().starts_with("could not connect to 127.0.0.1:" + std::to_string(port) + ": "))
      << joined.error();
}

}  // namespace

namespace {

std::size_t entries_in(const char* dir) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

struct ProcessCounts {
  std::size_t threads = 0;
  std::size_t fds = 0;
};

// What the open descriptors are ("socket:[...]", "anon_inode:[eventfd]"...), to
// say what leaked.
std::string descriptor_kinds() {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string target = std::filesystem::read_symlink(it->path(), error).string();
    kinds[target.substr(0, target.find('['))]++;
  }
  std::string out;
  for (const auto& [kind, count] : kinds)
    out += kind + " x" + std::to_string(count) + "; ";
  return out;
}

// Names of the threads running now, to say which ones stayed.
std::string thread_names() {
  std::map<std::string, int> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    names[name]++;
  }
  std::string out;
  for (const auto& [name, count] : names)
    out += name + " x" + std::to_string(count) + "; ";
  return out;
}

// GStreamer's leaks tracer, when this process runs with it (GST_TRACERS set
// before GStreamer starts).
GstTracer* leaks_tracer() {
  GstTracer* found = nullptr;
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* it = tracers; it != nullptr; it = it->next) {
    if (found == nullptr && g_str_equal(G_OBJECT_TYPE_NAME(it->data), "GstLeaksTracer"))
      found = GST_TRACER(gst_object_ref(it->data));
  }
  g_list_free_full(tracers, gst_object_unref);
  return found;
}

// Per type of GStreamer object: how many more live now than at the previous
// checkpoint (the first one starts the count).
using ObjectCounts = std::map<std::string, int>;

void add_checkpoint(GstTracer* tracer, ObjectCounts& net) {
  GstStructure* checkpoint = nullptr;
  g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
  if (checkpoint == nullptr)
    return;
  for (const auto& [field, step] :
       {std::pair{"objects-created-list", 1}, std::pair{"objects-removed-list", -1}}) {
    const GValue* list = gst_structure_get_value(checkpoint, field);
    for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i) {
      const GstStructure* object = gst_value_get_structure(gst_value_list_get_value(list, i));
      if (const char* type = gst_structure_get_string(object, "type-name"))
        net[type] += step;
    }
  }
  gst_structure_free(checkpoint);
}

std::string grown(const ObjectCounts& net) {
  std::string out;
  for (const auto& [type, count] : net) {
    if (count > 0)
      out += type + " +" + std::to_string(count) + "; ";
  }
  return out;
}

ProcessCounts process_counts() {
  return {entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
}

// The fewest threads and descriptors seen over a second, once idle pool
// workers have had time to exit.
ProcessCounts quiet_counts() {
  ProcessCounts least = process_counts();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ProcessCounts now = process_counts();
    least.threads = std::min(least.threads, now.threads);
    least.fds = std::min(least.fds, now.fds);
  }
  return least;
}

// Worker threads of GLib's and GStreamer's pools exit a while after their
// last task; waits until the counts are back within `slack` or a few seconds pass.
ProcessCounts settled_counts(const ProcessCounts& baseline, std::size_t slack) {
  ProcessCounts now = process_counts();
  for (int i = 0; i < 50; ++i) {
    if (now.threads <= baseline.threads + slack && now.fds <= baseline.fds + slack)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = process_counts();
  }
  return now;
}

// A leaked pipeline shows as the ICE agent's thread and sockets; GStreamer's
// objects are counted too when this test runs alone (as ctest runs it): main()
// then switches the leaks tracer on.
TEST_F(LivekitServerTest, RepeatedJoinsAndClosesLeakNoThreadOrDescriptor) {
  ASSERT_FALSE(publish().empty());
  const auto cycle = [&] {
    auto joined = join();
    ASSERT_TRUE(joined) << joined.error();
    auto stream = stream_of(expect_event<room::TrackSubscribed>(joined->events));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(next_frame(*stream));
    stream.reset();
    ASSERT_TRUE(joined->room->close());
  };
  // The first join starts GStreamer's process-wide threads, which stay.
  cycle();
  ASSERT_FALSE(HasFatalFailure());
  const ProcessCounts baseline = quiet_counts();
  GstTracer* tracer = leaks_tracer();
  if (tracer != nullptr)
    g_signal_emit_by_name(tracer, "activity-start-tracking");
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    cycle();
    ASSERT_FALSE(HasFatalFailure());
  }
  constexpr std::size_t SLACK = 2;  // a pool worker that has not exited yet
  const ProcessCounts after = settled_counts(baseline, SLACK);
  EXPECT_LE(after.threads, baseline.threads + SLACK)
      << "before: " << baseline.threads << "; running now: " << thread_names();
  EXPECT_LE(after.fds, baseline.fds + SLACK)
      << "before: " << baseline.fds << "; open now: " << descriptor_kinds();
  if (tracer != nullptr) {
    ObjectCounts net;
    add_checkpoint(tracer, net);
    for (int i = 0; i < 20 && !grown(net).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      add_checkpoint(tracer, net);
    }
    EXPECT_EQ(grown(net), "") << "GStreamer objects left alive";
    g_signal_emit_by_name(tracer, "activity-stop-tracking");
    gst_object_unref(tracer);
  }
}

}  // namespace

// ---- over TLS ----
// The room server's certificate is checked against the system's trust store
// and never accepted otherwise. The trusted cases need the test CA in that
// store: with_test_ca.sh provides it in a private mount namespace (ctest
// platform_room_livekit_tls_trusted).
namespace {

std::string wss_address(const std::string& host, int port) {
  return "wss://" + host + ":" + std::to_string(port);
}

// A throwaway CA and a server certificate for "localhost" that it signed.
class TestCertificates {
 public:
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "livekit-tls-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      return;
    dir_ = pattern;
    const std::string make = "'" LIVEKIT_TEST_DIR "/make_test_certs.sh' '" + dir_.string() + "'";
    made_ = std::system(make.c_str()) == 0;
  }
  ~TestCertificates() {
    std::error_code ignored;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  bool made() const { return made_; }
  lktest::ServerOptions server_options() const {
    return {(dir_ / "server.pem").string(), (dir_ / "server.key").string()};
  }

 private:
  std::filesystem::path dir_;
  bool made_ = false;
};

// Nothing of the join reached the server's HTTP layer: the handshake failed first.
void expect_no_request_reached(const TestServer& server) {
  for (const json& report : server.reports()) {
    const std::string event = report.value("event", "");
    EXPECT_TRUE(event != "joined" && event != "rejected" && event != "validate") << report.dump();
  }
}

TEST(LivekitTlsTest, RefusesAServerWhoseAuthorityIsNotTrusted) {
  TestCertificates certificates;  // its CA is in no trust store
  ASSERT_TRUE(certificates.made());
  TestServer server(certificates.server_options());
  if (!server.started())
    GTEST_SKIP() << "the test server did not start";
  auto client = room::make_livekit_client();
  auto joined = client->join(wss_address("localhost", server.port()),
                             lktest::mint_token("viewer", "room-1"), {});
  ASSERT_FALSE(joined);
  const std::string prefix =
      "could not connect to localhost:" + std::to_string(server.port()) + ": ";
  EXPECT_TRUE(joined.error().starts_with(prefix)) << joined.error();
  EXPECT_NE(joined.error().find("TLS certificate"), std::string::npos) << joined.error();
  EXPECT_TRUE(server.wait_event("tls_error"));
  expect_no_request_reached(server);
}

class LivekitTrustedTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("LIVEKIT_TEST_TLS_DIR");
    if (dir == nullptr || *dir == '\0')
      GTEST_SKIP() << "needs the test CA trusted: run through with_test_ca.sh (ctest "
                      "platform_room_livekit_tls_trusted)";
    const std::filesystem::path certificates = dir;
    server_ = std::make_unique<TestServer>(lktest::ServerOptions{
        (certificates / "server.pem").string(), (certificates / "server.key").string()});
    if (!server_->started())
      GTEST_SKIP() << "the test server did not start";
  }

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<room::Client> client_ = room::make_livekit_client();
};

TEST_F(LivekitTrustedTlsTest, JoinsOverWssAndGetsThePersonaVideo) {
  const std::size_t from = server_->report_count();
  server_->command({{"cmd", "publish"}});
  ASSERT_TRUE(server_->wait_event("published", from));
  auto joined = client_->join(wss_address("localhost", server_->port()),
                              lktest::mint_token("viewer", "room-1"), {});
  ASSERT_TRUE(joined) << joined.error();
  auto stream = stream_of(expect_event<room::TrackSubscribed>(joined->events));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(frame_of_size(*stream, 640, 360));
  EXPECT_TRUE(joined->room->close());
  EXPECT_TRUE(server_->wait_event("client_leave"));
  EXPECT_FALSE(server_->wait_event("tls_error", 0, std::chrono::seconds(0)));
}

// The refusal's reason comes from /rtc/validate, over https too.
TEST_F(LivekitTrustedTlsTest, RefusedTokenSaysWhyOverHttps) {
  auto joined = client_->join(wss_address("localhost", server_->port()),
                              lktest::mint_token("viewer", "room-1", "otherkey"), {});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(),
            "the room server refused the connection: 401 Unauthorized: invalid API key");
  EXPECT_TRUE(server_->wait_event("validate"));
}

// Trusted authority, but the certificate names "localhost" only.
TEST_F(LivekitTrustedTlsTest, RefusesACertificateForAnotherName) {
  auto joined = client_->join(wss_address("127.0.0.1", server_->port()),
                              lktest::mint_token("viewer", "room-1"), {});
  ASSERT_FALSE(joined);
  const std::string prefix =
      "could not connect to 127.0.0.1:" + std::to_string(server_->port()) + ": ";
  EXPECT_TRUE(joined.error().starts_with(prefix)) << joined.error();
  EXPECT_NE(joined.error().find("TLS certificate"), std::string::npos) << joined.error();
  expect_no_request_reached(*server_);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GStreamer reads GST_TRACERS once, when it starts. Set here, before any
  // thread exists: setenv races with a concurrent getenv.
  if (GTEST_FLAG_GET(filter) == "LivekitServerTest.RepeatedJoinsAndClosesLeakNoThreadOrDescriptor")
    setenv("GST_TRACERS", "leaks", 0);
  return RUN_ALL_TESTS();
}
