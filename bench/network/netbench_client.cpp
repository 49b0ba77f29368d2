// The camera's session stack (controller, room session, frame pump and the
// camera output with the camera library) joined to a room, judging every
// picture the camera output gets against the SDK persona's source picture of
// the number it shows (bench/network/run.sh drives it).
//
//   bench_network_client <ws-url>    (the token in $NETBENCH_TOKEN; the camera
//                                     library beside the executable)
//
// Reports, one JSON object a line on stdout, times in seconds of the
// monotonic clock: started / start_failed {text}, status {state, width,
// height}, picture {number (null when unreadable), psnr}, placeholder,
// unjudged {count} (pictures that came faster than they could be judged),
// stopped. The end of stdin stops the camera and ends the program.
#include <libyuv.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame_counter.hpp"
#include "platform/log/log.hpp"
#include "platform/room/livekit/livekit.hpp"
#include "source_picture.hpp"
#include "vcam-core/src/convert.hpp"
#include "vcam-core/src/sink/windows.hpp"
#include "vcam-core/src/vcam.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t MAX_QUEUED = 8;  // about a quarter second of pictures
constexpr double PSNR_CAP = 99.0;      // identical pictures

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex out_mutex;
void emit(json line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump() << std::endl;
}

struct Picture {
  double at = 0;
  std::vector<std::uint8_t> bgra;  // the canvas, tight rows
  std::uint32_t source_width = 0;  // the frame's size before fitting
  std::uint32_t source_height = 0;
};

// Compares each canvas with the source picture of its number, fitted to the
// canvas the same way as the pump fits the frames (so a lower simulcast layer
// is compared with the source scaled down to that layer, then up again).
class Judge {
 public:
  Judge() : worker_([this](std::stop_token stop) { run(stop); }) {}
  ~Judge() { worker_.request_stop(); }

  void add(Picture picture) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= MAX_QUEUED) {
        ++unjudged_;
        return;
      }
      queue_.push_back(std::move(picture));
    }
    ready_.notify_one();
  }

  // Waits for the queue to empty; reports what could not be judged.
  void finish() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (unjudged_ > 0)
      emit({{"event", "unjudged"}, {"count", unjudged_}});
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      Picture picture;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); }))
          return;
        picture = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      judge(picture);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
      }
      drained_.notify_all();
    }
  }

  void judge(const Picture& picture) {
    const int width = vcam::CANVAS_WIDTH;
    const int height = vcam::CANVAS_HEIGHT;
    const int stride = width * 4;
    auto seen = room::I420Buffer::create(width, height);
    libyuv::ARGBToI420(picture.bgra.data(), stride, seen->mutable_data_y(),
                       static_cast<int>(seen->stride_y()), seen->mutable_data_u(),
                       static_cast<int>(seen->stride_u()), seen->mutable_data_v(),
                       static_cast<int>(seen->stride_v()), width, height);
    const auto number = lktest::read_frame_number(*seen);
    json line{{"event", "picture"}, {"t", picture.at}};
    if (!number) {
      line["number"] = nullptr;
      emit(std::move(line));
      return;
    }
    auto source = netbench::source_picture(width, height, *number);
    std::shared_ptr<const room::I420Buffer> fitted = source;
    if (picture.source_width != 0 &&
        (picture.source_width != static_cast<std::uint32_t>(width) ||
         picture.source_height != static_cast<std::uint32_t>(height))) {
      auto layer = room::I420Buffer::create(picture.source_width, picture.source_height);
      libyuv::I420Scale(source->data_y(), static_cast<int>(source->stride_y()), source->data_u(),
                        static_cast<int>(source->stride_u()), source->data_v(),
                        static_cast<int>(source->stride_v()), width, height,
                        layer->mutable_data_y(), static_cast<int>(layer->stride_y()),
                        layer->mutable_data_u(), static_cast<int>(layer->stride_u()),
                        layer->mutable_data_v(), static_cast<int>(layer->stride_v()),
                        static_cast<int>(layer->width()), static_cast<int>(layer->height()),
                        libyuv::kFilterBox);
      fitted = std::move(layer);
    }
    const auto expected = converter_.convert(std::move(fitted));
    double squared = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < picture.bgra.size(); i += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        const int d = int{picture.bgra[i + c]} - int{expected[i + c]};
        squared += d * d;
      }
      samples += 3;
    }
    const double mse = squared / static_cast<double>(samples);
    const double psnr =
        mse == 0 ? PSNR_CAP : std::min(PSNR_CAP, 10 * std::log10(255.0 * 255.0 / mse));
    line["number"] = *number;
    line["psnr"] = std::round(psnr * 100) / 100;
    emit(std::move(line));
  }

  vcam::Converter converter_{vcam::CANVAS_WIDTH, vcam::CANVAS_HEIGHT};
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable drained_;
  std::deque<Picture> queue_;
  bool busy_ = false;
  std::size_t unjudged_ = 0;
  std::jthread worker_;
};

// The camera output, with a copy of every pushed canvas for the judge.
class JudgedSink final : public vcam::FrameSink {
 public:
  JudgedSink(std::unique_ptr<vcam::FrameSink> inner, Judge& judge,
             const std::atomic<std::uint64_t>& source_size)
      : inner_(std::move(inner)), judge_(judge), source_size_(source_size) {}

  std::expected<void, std::string> push_frame(std::span<const std::uint8_t> bgra,
                                              std::size_t stride) override {
    Picture picture;
    picture.at = now_s();
    const std::size_t row = std::size_t{vcam::CANVAS_WIDTH} * 4;
    picture.bgra.resize(row * vcam::CANVAS_HEIGHT);
    for (std::size_t y = 0; y < vcam::CANVAS_HEIGHT; ++y)
      std::copy_n(bgra.data() + y * stride, row, picture.bgra.data() + y * row);
    const std::uint64_t size = source_size_.load();
    picture.source_width = static_cast<std::uint32_t>(size >> 32);
    picture.source_height = static_cast<std::uint32_t>(size);
    auto pushed = inner_->push_frame(bgra, stride);
    judge_.add(std::move(picture));
    return pushed;
  }

  void show_placeholder() override {
    emit({{"event", "placeholder"}, {"t", now_s()}});
    inner_->show_placeholder();
  }

 private:
  std::unique_ptr<vcam::FrameSink> inner_;
  Judge& judge_;
  const std::atomic<std::uint64_t>& source_size_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("NETBENCH_TOKEN");
  if (argc != 2 || token == nullptr) {
    std::fprintf(stderr, "usage: NETBENCH_TOKEN=<token> %s <ws-url>\n", argv[0]);
    return 2;
  }
  logging::init_from_env("NEVATRO_LOG", "info", "NEVATRO_LOG_STYLE");

  auto output = vcam::WindowsSink::open();
  if (!output) {
    std::fprintf(stderr, "the camera output did not open: %s\n", output.error().c_str());
    return 1;
  }
  Judge judge;
  std::atomic<std::uint64_t> source_size{0};
  vcam::Vcam camera(
      std::make_unique<JudgedSink>(std::make_unique<vcam::WindowsSink>(std::move(*output)), judge,
                                   source_size),
      room::make_livekit_client());

  // The pump publishes a new size before it pushes the first frame of it. A
  // watch shows only the newest status: the placeholder reports and the log's
  // lines are what tell every step.
  std::atomic<bool> ending{false};
  auto statuses = camera.subscribe();
  std::jthread watcher([&](std::stop_token stop) {
    while (statuses.changed(stop) == rt::WatchResult::changed) {
      const vcam::VcamState current = statuses.borrow_and_update();
      const auto* state = &current;
      json line{{"event", "status"}, {"t", now_s()}, {"state", std::string(state->name())}};
      if (const auto* streaming = std::get_if<vcam::VcamState::Streaming>(&state->value)) {
        source_size.store(std::uint64_t{streaming->source_width} << 32 | streaming->source_height);
        line["width"] = streaming->source_width;
        line["height"] = streaming->source_height;
      }
      if (const auto* error = std::get_if<vcam::VcamState::Error>(&state->value))
        line["text"] = error->message;
      if (!ending)
        emit(std::move(line));
    }
  });

  if (auto started = camera.start(argv[1], token); !started) {
    emit({{"event", "start_failed"}, {"t", now_s()}, {"text", started.error()}});
  } else {
    emit({{"event", "started"}, {"t", now_s()}});
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ending = true;
  camera.stop();
  judge.finish();
  emit({{"event", "stopped"}, {"t", now_s()}});
  watcher.request_stop();
  return 0;
}
