// The room client on loopback against the test server (a child process, so
// its encoder's CPU is not ours): time from join to the first decoded frame
// over repeated joins, time from a republish of the persona's video (on its
// old m-line) to the new track's first frame, and the process's CPU while
// receiving 1280x720 30 fps VP8 beside GStreamer decoding the same stream on
// its own.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/room/livekit/livekit.hpp"
#include "test_server.hpp"

// Handed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The goals below are checked only in print_goals: worst first frame, worst republish, and the
// ratio of streaming CPU to pipeline CPU.
constexpr int JOIN_RUNS = 10;
constexpr int REPUBLISH_RUNS = 10;
constexpr double REPUBLISH_GOAL_S = 0.5;
constexpr std::chrono::seconds STREAM_WINDOW{10};
constexpr double FIRST_FRAME_GOAL_S = 1.5;
constexpr double CPU_RATIO_GOAL = 1.5;

// User plus system time, in seconds.
double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Cancels a blocking read after `limit`.
class Deadline {
 public:
  // The timer thread checks every 10 ms until the limit passes or the jthread is asked to stop,
  // then stops source_ in either case. source_ is declared before timer_, so it is built before
  // the thread starts and outlives the thread's join.
  explicit Deadline(std::chrono::seconds limit)
      : timer_([this, limit](std::stop_token own) {
          const auto end = Clock::now() + limit;
          while (!own.stop_requested() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

// Filled by the benchmarks and read by print_goals after every run has finished.
struct Results {
  std::vector<double> first_frame_s;
  std::vector<double> joined_s;           // join() returned
  std::vector<double> republish_frame_s;  // from the first packet at the server
  int republish_other_events = 0;         // anything but the new track's subscription
  double stream_cpu_per_s = 0;
  double stream_fps = 0;
  double pipeline_cpu_per_s = 0;  // encode + decode
  double encoder_cpu_per_s = 0;   // encode only
  // The same with the persona's picture (mostly flat, so cheaper to code).
  double ball_pipeline_cpu_per_s = 0;
  double ball_encoder_cpu_per_s = 0;
} results;

// Takes the upper middle for an even count: with 10 values it returns index 5, the sixth smallest.
// An empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Skips events until the first video subscription, and returns null when the deadline passes or
// the events end.
std::unique_ptr<room::VideoStream> subscribed_stream(room::JoinedRoom& joined) {
  Deadline deadline(lktest::WAIT_LIMIT);
  while (auto event = joined.events.next(deadline.token())) {
    if (auto* subscribed = std::get_if<room::TrackSubscribed>(&*event);
        subscribed && subscribed->track->kind() == room::TrackKind::video)
      return std::static_pointer_cast<room::RemoteVideoTrack>(subscribed->track)->open_stream();
  }
  return nullptr;
}

// The report count is taken before the command, so wait_event looks only at later reports. An
// empty string means no "published" report arrived.
std::string publish(lktest::TestServer& server, int width, int height) {
  const std::size_t from = server.report_count();
  server.command({{"cmd", "publish"}, {"codec", "VP8"}, {"width", width}, {"height", height}});
  auto published = server.wait_event("published", from);
  return published ? (*published)["track"].get<std::string>() : std::string();
}

// The server publishes a single 640x360 track. Each iteration joins anew, and the room is closed
// at its end so the next join starts fresh. Manual time measures from the join call to the first
// decoded frame.
void BM_JoinToFirstFrame(benchmark::State& state) {
  lktest::TestServer server;
  if (!server.started() || publish(server, 640, 360).empty()) {
    state.SkipWithError("the test server did not start");
    return;
  }
  auto client = room::make_livekit_client();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto joined = client->join(server.address(), lktest::mint_token("viewer", "room-1"), {});
    if (!joined) {
      state.SkipWithError(joined.error().c_str());
      return;
    }
    results.joined_s.push_back(seconds_since(start));
    auto stream = subscribed_stream(*joined);
    Deadline deadline(lktest::WAIT_LIMIT);
    if (!stream || !stream->next(deadline.token())) {
      state.SkipWithError("no frame");
      return;
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    results.first_frame_s.push_back(elapsed);
    stream.reset();
    (void)joined->room->close();
  }
  state.counters["median_s"] = median(results.first_frame_s);
  state.counters["worst_s"] = worst(results.first_frame_s);
  state.counters["joined_median_s"] = median(results.joined_s);
}
BENCHMARK(BM_JoinToFirstFrame)
    ->Iterations(JOIN_RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The persona's 1280x720 video unpublished, then published again: the
// server puts it on the old track's m-line. Timed from the new track's first
// packet at the server to its first decoded frame at the client.
void BM_RepublishToFirstFrame(benchmark::State& state) {
  lktest::TestServer server;
  std::string track;
  if (!server.started() || (track = publish(server, 1280, 720)).empty()) {
    state.SkipWithError("the test server did not start");
    return;
  }
  auto client = room::make_livekit_client();
  auto joined = client->join(server.address(), lktest::mint_token("viewer", "room-1"), {});
  if (!joined) {
    state.SkipWithError(joined.error().c_str());
    return;
  }
  auto stream = subscribed_stream(*joined);
  Deadline first(lktest::WAIT_LIMIT);
  if (!stream || !stream->next(first.token())) {
    state.SkipWithError("no first frame");
    return;
  }
  for (auto _ : state) {
    server.command({{"cmd", "unpublish"}, {"track", track}});
    // Counts events until two of them are an unsubscribe or an unpublish, with a fresh deadline
    // for each event; any other event adds nothing.
    for (int gone = 0; gone < 2;) {
      Deadline deadline(lktest::WAIT_LIMIT);
      auto event = joined->events.next(deadline.token());
      if (!event) {
        state.SkipWithError("the unpublish was not reported");
        return;
      }
      gone += std::holds_alternative<room::TrackUnsubscribed>(*event) ||
              std::holds_alternative<room::TrackUnpublished>(*event);
    }
    // The old stream is dropped before the track is published again.
    stream.reset();
    // Taken before the publish, so the first_rtp search below skips earlier reports.
    const std::size_t from = server.report_count();
    track = publish(server, 1280, 720);
    // From the new encoder's first packet at the server: the scripted
    // encoder's own start is no part of the room's work.
    if (!server.wait_for(
            [&](const auto& r) {
              return r.value("event", "") == "first_rtp" && r["track"] == track;
            },
            from)) {
      state.SkipWithError("the republished encoder sent nothing");
      return;
    }
    const auto start = Clock::now();
    // A republish that rebuilt the connection would show other events first.
    Deadline deadline(lktest::WAIT_LIMIT);
    // Every event before the matching subscription is counted, including subscriptions to other
    // track ids.
    while (auto event = joined->events.next(deadline.token())) {
      auto* subscribed = std::get_if<room::TrackSubscribed>(&*event);
      if (subscribed != nullptr && subscribed->publication->sid() == track) {
        stream = std::static_pointer_cast<room::RemoteVideoTrack>(subscribed->track)->open_stream();
        break;
      }
      ++results.republish_other_events;
    }
    // This reuses the subscription's deadline, so the subscription and the first frame together
    // must fit within WAIT_LIMIT.
    if (!stream || !stream->next(deadline.token())) {
      state.SkipWithError("no frame of the republished track");
      return;
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    results.republish_frame_s.push_back(elapsed);
  }
  state.counters["median_s"] = median(results.republish_frame_s);
  state.counters["worst_s"] = worst(results.republish_frame_s);
  (void)joined->room->close();
}
BENCHMARK(BM_RepublishToFirstFrame)
    ->Iterations(REPUBLISH_RUNS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Runs a single iteration, and the server publishes only 1280x720.
void BM_Receive720p30Vp8(benchmark::State& state) {
  lktest::TestServer server;
  if (!server.started() || publish(server, 1280, 720).empty()) {
    state.SkipWithError("the test server did not start");
    return;
  }
  auto client = room::make_livekit_client();
  for (auto _ : state) {
    auto joined = client->join(server.address(), lktest::mint_token("viewer", "room-1"), {});
    if (!joined) {
      state.SkipWithError(joined.error().c_str());
      return;
    }
    auto stream = subscribed_stream(*joined);
    if (!stream) {
      state.SkipWithError("no video track");
      return;
    }
    // From the first full-size frame on, so the join's own work is not counted.
    for (;;) {
      Deadline deadline(lktest::WAIT_LIMIT);
      auto frame = stream->next(deadline.token());
      if (!frame) {
        state.SkipWithError("no 1280x720 frame");
        return;
      }
      if (frame->buffer->width() == 1280 && frame->buffer->height() == 720)
        break;
    }
    const auto start = Clock::now();
    const double cpu_start = own_cpu_seconds();
    std::size_t frames = 0;
    {
      // Reads frames until the ten-second window stops the token. For example, 3.0 CPU seconds
      // over a 10 s wall window is stored as 0.3.
      Deadline window(STREAM_WINDOW);
      while (stream->next(window.token()))
        ++frames;
    }
    const double wall = seconds_since(start);
    results.stream_cpu_per_s = (own_cpu_seconds() - cpu_start) / wall;
    results.stream_fps = static_cast<double>(frames) / wall;
    state.SetIterationTime(wall);
    stream.reset();
    (void)joined->room->close();
  }
  state.counters["cpu_s_per_s"] = results.stream_cpu_per_s;
  state.counters["fps"] = results.stream_fps;
}
BENCHMARK(BM_Receive720p30Vp8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds per wall second of one gst-launch-1.0 run; negative when it failed.
double gst_launch_cpu_per_s(const std::string& pipeline) {
  std::vector<std::string> args = {"gst-launch-1.0", "-q"};
  std::size_t at = 0;
  while (at < pipeline.size()) {
    const std::size_t end = std::min(pipeline.find(' ', at), pipeline.size());
    if (end > at)
      args.push_back(pipeline.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return cpu_seconds(usage) / seconds_since(start);
}

// 300 buffers at 30/1 make ten seconds of video, the same length as STREAM_WINDOW.
std::string source(const std::string& pattern) {
  return "videotestsrc num-buffers=300 " + pattern +
         " ! video/x-raw,width=1280,height=720,framerate=30/1 ! vp8enc deadline=1";
}

// Decode cost is estimated as the encode+decode run minus the encode-only run, for both test
// patterns. sync=true makes fakesink consume at real time, so CPU per wall second is comparable
// with the client's stream.
void BM_GstVp8EncodeDecode720p30(benchmark::State& state) {
  for (auto _ : state) {
    const std::string decode = " ! vp8dec ! fakesink sync=true";
    const std::string discard = " ! fakesink sync=true";
    results.pipeline_cpu_per_s = gst_launch_cpu_per_s(source("") + decode);
    results.encoder_cpu_per_s = gst_launch_cpu_per_s(source("") + discard);
    results.ball_pipeline_cpu_per_s = gst_launch_cpu_per_s(source("pattern=ball") + decode);
    results.ball_encoder_cpu_per_s = gst_launch_cpu_per_s(source("pattern=ball") + discard);
    if (results.pipeline_cpu_per_s < 0 || results.encoder_cpu_per_s < 0 ||
        results.ball_pipeline_cpu_per_s < 0 || results.ball_encoder_cpu_per_s < 0) {
      state.SkipWithError("gst-launch-1.0 failed");
      return;
    }
  }
  state.counters["cpu_s_per_s"] = results.pipeline_cpu_per_s;
  state.counters["encoder_only_cpu_s_per_s"] = results.encoder_cpu_per_s;
  state.counters["ball_cpu_s_per_s"] = results.ball_pipeline_cpu_per_s;
  state.counters["ball_encoder_only_cpu_s_per_s"] = results.ball_encoder_cpu_per_s;
}
BENCHMARK(BM_GstVp8EncodeDecode720p30)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each line is printed only when its benchmark left data. The republish goal also requires that no
// other events were seen.
void print_goals() {
  if (!results.first_frame_s.empty()) {
    const double slowest = worst(results.first_frame_s);
    std::printf(
        "first frame after join start: median %.3f s, worst %.3f s over %zu runs; "
        "join() itself: median %.3f s, worst %.3f s (goal: first frame within %.1f s) %s\n",
        median(results.first_frame_s), slowest, results.first_frame_s.size(),
        median(results.joined_s), worst(results.joined_s), FIRST_FRAME_GOAL_S,
        slowest <= FIRST_FRAME_GOAL_S ? "MET" : "MISSED");
  }
  if (!results.republish_frame_s.empty()) {
    const double slowest = worst(results.republish_frame_s);
    std::printf(
        "1280x720 VP8 republished on its old m-line, its first packet at the server to the first "
        "new frame: "
        "median %.3f s, worst %.3f s over %zu runs, %d other events (goal: within %.1f s) %s\n",
        median(results.republish_frame_s), slowest, results.republish_frame_s.size(),
        results.republish_other_events, REPUBLISH_GOAL_S,
        slowest <= REPUBLISH_GOAL_S && results.republish_other_events == 0 ? "MET" : "MISSED");
  }
  // Needs both CPU figures above zero, which also avoids dividing by zero.
  if (results.stream_cpu_per_s > 0 && results.pipeline_cpu_per_s > 0) {
    const double ratio = results.stream_cpu_per_s / results.pipeline_cpu_per_s;
    std::printf(
        "receiving 1280x720 30 fps VP8: %.3f CPU s/s at %.1f fps; gst-launch "
        "encode+decode %.3f CPU s/s (encode alone %.3f, so decode ~%.3f)\n",
        results.stream_cpu_per_s, results.stream_fps, results.pipeline_cpu_per_s,
        results.encoder_cpu_per_s, results.pipeline_cpu_per_s - results.encoder_cpu_per_s);
    std::printf(
        "same with the persona's picture (pattern=ball): encode+decode %.3f CPU s/s, "
        "encode alone %.3f, so decode ~%.3f\n",
        results.ball_pipeline_cpu_per_s, results.ball_encoder_cpu_per_s,
        results.ball_pipeline_cpu_per_s - results.ball_encoder_cpu_per_s);
    std::printf("streaming CPU / decoder pipeline CPU: %.2fx (goal: within %.1fx) %s\n", ratio,
                CPU_RATIO_GOAL, ratio <= CPU_RATIO_GOAL ? "MET" : "MISSED");
  }
}

}  // namespace

// print_goals runs after Shutdown and reads the global results.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goals();
  return 0;
}
