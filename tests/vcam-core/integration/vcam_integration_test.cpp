// A persona's 60 fps video from a scripted room through the controller, the
// frame pump and the camera output into the camera library stand-in, whose
// trace shows what the camera received.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/log/log.hpp"
#include "tests/vcam-core/camera_env.hpp"
#include "tests/vcam-core/test_support.hpp"
#include "vcam-core/src/sink/windows.hpp"

namespace vcam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pixel = std::array<unsigned, 3>;

constexpr Pixel PLACEHOLDER_FIRST{11, 8, 7};  // blue, green, red of the background
constexpr Pixel WHITE{255, 255, 255};

// Counts the frames that reach the camera output.
class CountingSink final : public FrameSink {
 public:
  CountingSink(std::unique_ptr<FrameSink> inner, std::shared_ptr<std::atomic<int>> pushes)
      : inner_(std::move(inner)), pushes_(std::move(pushes)) {}
  std::expected<void, std::string> push_frame(std::span<const std::uint8_t> bgra,
                                              std::size_t stride) override {
    ++*pushes_;
    return inner_->push_frame(bgra, stride);
  }
  void show_placeholder() override { inner_->show_placeholder(); }

 private:
  std::unique_ptr<FrameSink> inner_;
  std::shared_ptr<std::atomic<int>> pushes_;
};

class CameraTrace {
 public:
  explicit CameraTrace(fs::path path) : path_(std::move(path)) {}

  // First pixels of every frame the library received so far.
  std::vector<Pixel> sends() const {
    std::vector<Pixel> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      const auto first = line.find(" first=");
      if (line.rfind("send ", 0) != 0 || first == std::string::npos)
        continue;
      Pixel p{};
      if (std::sscanf(line.c_str() + first, " first=%u,%u,%u", &p[0], &p[1], &p[2]) == 3) {
        out.push_back(p);
      }
    }
    return out;
  }

  // Waits until a frame sent after the first `after` ones shows `pixel`;
  // returns its index, or none when the camera never showed it.
  std::optional<std::size_t> wait_for(Pixel pixel, std::size_t after) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto lines = sends();
      for (std::size_t i = after; i < lines.size(); ++i) {
        if (lines[i] == pixel)
          return i;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  fs::path path_;
};

TEST(VcamIntegration, PersonaVideoReachesTheCameraAndStopBringsThePlaceholderBack) {
  const fs::path dir = test_support::make_temp_dir("vcam-integration");
  test_support::use_camera_lock_dir(dir);
  test_support::set_env("NEVATRO_CAMERA_TRACE", (dir / "trace.log").string());
  const CameraTrace trace(dir / "trace.log");

  logging::Capture log;
  testing::ManualClock clock;  // drives the pump's rate limit and the output's frame age
  auto output =
      WindowsSink::open_at(test_support::camera_library("nevatro_camera"), clock.function());
  ASSERT_TRUE(output) << output.error();
  auto pushes = std::make_shared<std::atomic<int>>(0);
  auto client = std::make_shared<room::fake::Client>();
  auto room = std::make_shared<room::fake::Room>("studio");
  client->add_room(room);
  Vcam vcam(
      std::make_unique<CountingSink>(std::make_unique<WindowsSink>(std::move(*output)), pushes),
      client, clock.function());

  ASSERT_TRUE(trace.wait_for(PLACEHOLDER_FIRST, 0));
  ASSERT_TRUE(vcam.start("wss://media.test", "token"));
  auto video = std::make_shared<room::fake::VideoTrack>();
  room->subscribed(testing::persona(), testing::publication("TR_persona"), video);
  ASSERT_TRUE(video->wait_reader());

  // One second of 60 fps white frames; every second one passes the limit.
  const auto start = clock.now().time_since_epoch();
  for (int i = 0; i < 60; ++i) {
    clock.set(start + std::chrono::nanoseconds(1s) * i / 60);
    video->push(room::fake::make_frame(1280, 720, 235, 128, 128));
    ASSERT_TRUE(video->settle());
  }
  EXPECT_EQ(pushes->load(), 30);
  EXPECT_EQ(vcam.status(), (VcamState::Streaming{1280, 720}));

  const auto live = trace.wait_for(WHITE, 0);
  ASSERT_TRUE(live) << "the camera never showed the persona's frames";

  vcam.stop();
  EXPECT_EQ(vcam.status(), VcamState::Idle{});
  EXPECT_EQ(room->close_calls(), 1);
  EXPECT_EQ(video->open_streams(), 0u);
  const std::size_t sent_before_stop = trace.sends().size();
  // The clock stands still, so only the stop can have brought the placeholder
  // back; once it is back, no live frame follows.
  const auto back = trace.wait_for(PLACEHOLDER_FIRST, sent_before_stop);
  ASSERT_TRUE(back) << "the camera never went back to the placeholder";
  const auto after = trace.sends();
  for (std::size_t i = *back; i < after.size(); ++i)
    EXPECT_EQ(after[i], PLACEHOLDER_FIRST);

  EXPECT_EQ(log.count("vcam: persona video 1280x720"), 1u);
  EXPECT_EQ(log.count("vcam: left room"), 1u);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vcam
