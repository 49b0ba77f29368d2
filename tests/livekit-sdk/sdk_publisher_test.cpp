// Our client subscribing, through the test server, to the persona as LiveKit's
// own SDK publishes it (libwebrtc's encoders, simulcast): decoded frames whose
// pixels carry the number the SDK drew into them, a simulcast layer switch
// seen as a new size and nothing worse, unpublish and republish, mute and
// unmute. Runs inside a network namespace of its own (in-netns).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "frame_counter.hpp"
#include "platform/room/livekit/livekit.hpp"
#include "test_server.hpp"

namespace {

using lktest::ReportingChild;
using lktest::TestServer;
using lktest::with_limit;
using nlohmann::json;

constexpr std::chrono::seconds LIMIT{20};

// What the SDK publisher started with (frame numbers are the SDK's).
struct Persona {
  std::unique_ptr<ReportingChild> process;
  std::string track;
  unsigned first_number = 0;
};

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::optional<std::uint16_t> number;
};

std::optional<Picture> next_picture(room::VideoStream& stream) {
  auto frame = with_limit(LIMIT, [&](std::stop_token stop) { return stream.next(stop); });
  if (!frame)
    return std::nullopt;
  const auto i420 = frame->buffer->to_i420();
  return Picture{i420->width(), i420->height(), lktest::read_frame_number(*i420)};
}

// Before the first picture: the SDK's frame number `number` was drawn last.
Picture before_frame(unsigned number) {
  return {0, 0, static_cast<std::uint16_t>(number - 1)};
}

// Frame numbers count up by one a frame (mod 2^16); a receiver may skip some.
// At a simulcast layer switch the new layer may start with the picture the
// old one showed last (every layer encodes every captured frame).
bool follows(const Picture& before, const Picture& after) {
  const auto step = static_cast<std::uint16_t>(*after.number - *before.number);
  const bool new_size = before.width != 0 && after.width != before.width;
  return (step > 0 || new_size) && step < 1000;
}

std::ostream& operator<<(std::ostream& out, const Picture& picture) {
  return out << (picture.number ? std::to_string(*picture.number) : "-") << " (" << picture.width
             << "x" << picture.height << ")";
}

class SdkPersonaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("NETNS_ADDRESS");
    if (address == nullptr)
      GTEST_SKIP() << "needs the network namespace of tests/livekit-sdk/in-netns";
    server_ = std::make_unique<TestServer>(
        lktest::ServerOptions{.arguments = {"--address", address, "--no-persona"}});
    if (!server_->started())
      GTEST_SKIP() << "the test server did not start";
  }

  // The SDK persona, publishing `codec` (once it has published).
  Persona start_persona(const std::string& codec) {
    Persona persona;
    persona.process = std::make_unique<ReportingChild>(std::vector<std::string>{
        LIVEKIT_SDK_DIR "/sdk-node", LIVEKIT_SDK_DIR "/publisher.mjs", "--url", server_->address(),
        "--room", "room-1", "--codec", codec});
    auto published = persona.process->wait_event("published", 0, LIMIT);
    if (published) {
      persona.track = (*published)["track"];
      persona.first_number = (*published)["number"];
    }
    return persona;
  }

  // The SDK persona publishing `codec`, and our client in the room with a
  // stream of its track (none on a failure, which is reported).
  struct Watching {
    Persona persona;
    std::optional<room::JoinedRoom> joined;
    std::unique_ptr<room::VideoStream> stream;
  };
  Watching watch(const std::string& codec) {
    Watching watching{start_persona(codec), std::nullopt, nullptr};
    if (watching.persona.track.empty()) {
      ADD_FAILURE() << "the SDK did not publish";
      return watching;
    }
    auto joined = client_->join(server_->address(), lktest::mint_token("viewer", "room-1"), {});
    if (!joined) {
      ADD_FAILURE() << joined.error();
      return watching;
    }
    watching.joined = std::move(*joined);
    watching.stream = subscribed(watching.joined->events, watching.persona.track);
    return watching;
  }

  // The next event, which must be a subscription to `track` of the persona.
  std::unique_ptr<room::VideoStream> subscribed(room::EventStream& events,
                                                const std::string& track) {
    auto event = with_limit(LIMIT, [&](std::stop_token stop) { return events.next(stop); });
    auto* subscribed = event ? std::get_if<room::TrackSubscribed>(&*event) : nullptr;
    if (subscribed == nullptr) {
      ADD_FAILURE() << "no subscription (event " << (event ? event->index() : -1) << ")";
      return nullptr;
    }
    EXPECT_EQ(subscribed->publication->sid(), track);
    EXPECT_EQ(subscribed->participant->metadata(), R"({"role":"persona"})");
    if (subscribed->track->kind() != room::TrackKind::video)
      return nullptr;
    return std::static_pointer_cast<room::RemoteVideoTrack>(subscribed->track)->open_stream();
  }

  // Reads `count` frames after the first readable one: every one must carry a
  // number following the one before. Returns the last picture.
  std::optional<Picture> numbered_run(room::VideoStream& stream, int count, const Picture& after) {
    std::optional<Picture> last;
    for (int skipped = 0; !last || !last->number; ++skipped) {
      if (skipped > 90 || !(last = next_picture(stream))) {
        ADD_FAILURE() << "no picture with a frame number";
        return std::nullopt;
      }
    }
    EXPECT_TRUE(follows(after, *last)) << "first " << *last << " after " << after;
    for (int i = 0; i < count; ++i) {
      auto picture = next_picture(stream);
      if (!picture || !picture->number) {
        ADD_FAILURE() << "frame " << i
                      << " of the run: " << (picture ? "no number in the picture" : "none");
        return std::nullopt;
      }
      EXPECT_TRUE(follows(*last, *picture)) << *picture << " after " << *last;
      last = picture;
    }
    return last;
  }

  // The SDK persona's VP8 at our client, then the next three video packets
  // to it lost (and their retransmissions unless `repair`) from report `from`.
  struct Lossy {
    Watching watching;
    std::optional<Picture> last;  // the last picture before the loss
    std::size_t from = 0;
  };
  Lossy watch_and_lose(bool repair) {
    Lossy lossy{watch("vp8"), std::nullopt, 0};
    if (!lossy.watching.stream)
      return lossy;
    lossy.last =
        numbered_run(*lossy.watching.stream, 10, before_frame(lossy.watching.persona.first_number));
    lossy.from = server_->report_count();
    server_->command({{"cmd", "lose"}, {"packets", 3}, {"repair", repair}});
    return lossy;
  }

  // What the server saw of a loss (from report `from` on), for a failure's message.
  std::string loss_reports(std::size_t from) const {
    std::string out;
    const auto reports = server_->reports();
    for (std::size_t i = from; i < reports.size(); ++i) {
      const std::string event = reports[i].value("event", "");
      if (event == "lost" || event == "nack" || event == "retransmitted" || event == "pli" ||
          event == "repair_refused")
        out += reports[i].dump() + "\n";
    }
    return out;
  }

  void TearDown() override {
    if (!server_)
      return;
    for (const json& report : server_->reports())
      EXPECT_NE(report.value("event", ""), "error") << report.dump();
  }

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<room::Client> client_ = room::make_livekit_client();
};

class SdkPersonaCodecTest : public SdkPersonaTest,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(SdkPersonaCodecTest, DecodesTheSdkPictureWithItsFrameNumbers) {
  Watching watching = watch(GetParam());
  ASSERT_TRUE(watching.stream);
  Persona& persona = watching.persona;
  // The codec asked for is the one our client was offered.
  std::string sdp;
  for (const json& report : server_->reports()) {
    if (report.value("event", "") == "offer" && report.value("identity", "") == "viewer")
      sdp = report.value("sdp", "");
  }
  std::ranges::transform(sdp, sdp.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(sdp.find(" " + GetParam() + "/90000"), std::string::npos) << sdp;
  auto& stream = watching.stream;
  const Picture after = before_frame(persona.first_number);
  if (GetParam() == "av1") {
    // libwebrtc's AV1 encoder smears the number blocks of a picture now and
    // then while it starts small (LiveKit's own subscriber reads the same
    // pictures as unreadable): read from its first step up in size.
    auto first = next_picture(*stream);
    ASSERT_TRUE(first);
    std::optional<Picture> grown;
    for (int i = 0; i < 300 && (grown = next_picture(*stream)) && grown->width <= first->width;
         ++i) {
    }
    ASSERT_TRUE(grown && grown->width > first->width) << "the AV1 picture never grew";
  }
  auto last = numbered_run(*stream, 30, after);
  ASSERT_TRUE(last);
  // libwebrtc picks the size while it ramps up (a single-layer stream starts
  // smaller): the persona's shape, at most its capture size.
  EXPECT_LE(last->width, 1280u);
  EXPECT_EQ(last->width * 9, last->height * 16) << *last;
}

INSTANTIATE_TEST_SUITE_P(Codecs, SdkPersonaCodecTest,
                         ::testing::Values("vp8", "h264", "vp9", "av1"));

// Packets lost on the way to our client: the client asks for them again
// (NACK), the server sends them from its cache (on RTX), and the decoder
// takes them: the pictures go on in order and no keyframe is needed.
TEST_F(SdkPersonaTest, LostPacketsAreRetransmittedAndThePictureGoesOn) {
  Lossy lossy = watch_and_lose(true);
  ASSERT_TRUE(lossy.last);
  // The client's bandwidth feedback reached the server and was understood.
  EXPECT_TRUE(server_->wait_event("transport_cc", 0, LIMIT));
  // Reports are matched once each, in order: the third retransmission.
  int retransmitted = 0;
  ASSERT_TRUE(server_->wait_for(
      [&](const json& r) {
        if (r.value("event", "") != "retransmitted")
          return false;
        EXPECT_EQ(r["rtx"], true) << r.dump();
        return ++retransmitted == 3;
      },
      lossy.from, LIMIT))
      << loss_reports(lossy.from);
  ASSERT_TRUE(numbered_run(*lossy.watching.stream, 60, *lossy.last));
  const auto reports = server_->reports();
  for (std::size_t i = lossy.from; i < reports.size(); ++i)
    EXPECT_NE(reports[i].value("event", ""), "pli") << "a keyframe was needed";
}

// A loss the server will not repair: the client asks for a keyframe (PLI),
// the server passes that on to the SDK publisher, and the pictures come back.
TEST_F(SdkPersonaTest, AnUnrepairableLossBringsAKeyframe) {
  Lossy lossy = watch_and_lose(false);
  ASSERT_TRUE(lossy.last);
  ASSERT_TRUE(server_->wait_event("repair_refused", lossy.from, LIMIT));
  const auto reported = [&](const std::string& event) {
    return server_->wait_for(
        [&](const json& r) {
          return r.value("event", "") == event &&
                 r.value("track", "") == lossy.watching.persona.track;
        },
        lossy.from, LIMIT);
  };
  EXPECT_TRUE(reported("pli")) << loss_reports(lossy.from);
  EXPECT_TRUE(reported("keyframe_request"));
  EXPECT_TRUE(numbered_run(*lossy.watching.stream, 30, *lossy.last));
}

TEST_F(SdkPersonaTest, SimulcastLayerSwitchIsOnlyANewSize) {
  Watching watching = watch("vp8");
  ASSERT_TRUE(watching.stream);
  Persona& persona = watching.persona;
  auto& stream = watching.stream;
  auto last = numbered_run(*stream, 10, before_frame(persona.first_number));
  ASSERT_TRUE(last);
  for (const auto& [layer, width, height] : {std::tuple{0, 320u, 180u}, {2, 1280u, 720u}}) {
    server_->command({{"cmd", "layer"}, {"track", persona.track}, {"layer", layer}});
    // The old layer's frames in flight, then the new size; every picture
    // carries the next numbers through the switch.
    std::optional<Picture> picture;
    for (int i = 0; i < 90; ++i) {
      picture = numbered_run(*stream, 0, *last);
      ASSERT_TRUE(picture);
      last = picture;
      if (picture->width == width)
        break;
    }
    EXPECT_EQ(picture->width, width) << "layer " << layer;
    EXPECT_EQ(picture->height, height);
    last = numbered_run(*stream, 10, *last);
    ASSERT_TRUE(last);
  }
}

TEST_F(SdkPersonaTest, MuteUnmuteUnpublishRepublish) {
  Watching watching = watch("vp8");
  ASSERT_TRUE(watching.stream);
  Persona& persona = watching.persona;
  auto& stream = watching.stream;
  auto& joined = watching.joined;
  ASSERT_TRUE(numbered_run(*stream, 5, before_frame(persona.first_number)));

  // Muted, the track stays subscribed; unmuted, the pictures go on from the
  // SDK's current frame.
  std::size_t from = persona.process->report_count();
  persona.process->send("mute");
  ASSERT_TRUE(persona.process->wait_event("muted", from, LIMIT));
  ASSERT_TRUE(server_->wait_event("track_muted", 0, LIMIT));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  from = persona.process->report_count();
  persona.process->send("unmute");
  auto unmuted = persona.process->wait_event("unmuted", from, LIMIT);
  ASSERT_TRUE(unmuted);
  // Pictures of before the mute may still be on their way: the unmuted SDK's
  // pictures must come, and go on in order.
  const Picture unmuted_before = before_frame((*unmuted)["number"]);
  std::optional<Picture> picture;
  const auto unmuted_picture = [&] {
    return picture && picture->number && follows(unmuted_before, *picture);
  };
  for (int i = 0; i < 120 && !unmuted_picture(); ++i)
    picture = next_picture(*stream);
  ASSERT_TRUE(unmuted_picture()) << "no picture after unmute";
  ASSERT_TRUE(numbered_run(*stream, 5, *picture));

  from = persona.process->report_count();
  persona.process->send("unpublish");
  ASSERT_TRUE(persona.process->wait_event("unpublished", from, LIMIT));
  // Mute and unmute brought no event; the unpublish brings these two.
  auto event = with_limit(LIMIT, [&](std::stop_token stop) { return joined->events.next(stop); });
  ASSERT_TRUE(event && std::holds_alternative<room::TrackUnsubscribed>(*event))
      << (event ? event->index() : -1);
  event = with_limit(LIMIT, [&](std::stop_token stop) { return joined->events.next(stop); });
  ASSERT_TRUE(event && std::holds_alternative<room::TrackUnpublished>(*event))
      << (event ? event->index() : -1);
  stream.reset();

  // The new track (another codec) comes on the old one's m-line: its
  // subscription is the next event, and its pictures follow.
  from = persona.process->report_count();
  persona.process->send("publish h264");
  auto republished = persona.process->wait_event("published", from, LIMIT);
  ASSERT_TRUE(republished);
  stream = subscribed(joined->events, (*republished)["track"]);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(numbered_run(*stream, 10, before_frame((*republished)["number"])));
}

}  // namespace
