// Frame fitting and the camera output on the path of every frame, each beside
// memcpy of the 3,686,400-byte canvas; the ratios are printed at the end.
// Goal: convert + push of a 1280x720 source within 4.5x that memcpy.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/video_frame.hpp"
#include "vcam-core/src/convert.hpp"
#include "vcam-core/src/sink/windows.hpp"

namespace {

// 1280 x 720 pixels at 4 bytes each; the stride is 1280 x 4.
constexpr std::size_t CANVAS_BYTES = 3'686'400;
constexpr std::size_t CANVAS_STRIDE = 5120;

// Each plane is filled with values from 16 to 235, computed as 16 plus a remainder of 0 to 219, so
// the converter reads varied data. The sizes use stride times rows, so any row padding is written
// as well.
std::shared_ptr<room::I420Buffer> frame_of(std::uint32_t width, std::uint32_t height) {
  auto frame = room::I420Buffer::create(width, height);
  std::uint8_t* planes[] = {frame->mutable_data_y(), frame->mutable_data_u(),
                            frame->mutable_data_v()};
  const std::size_t sizes[] = {std::size_t{frame->stride_y()} * height,
                               std::size_t{frame->stride_u()} * frame->chroma_height(),
                               std::size_t{frame->stride_v()} * frame->chroma_height()};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < sizes[p]; ++i)
      planes[p][i] = static_cast<std::uint8_t>(16 + (i * 7 + i / 977) % 220);
  }
  return frame;
}

// One camera output for the whole run, with its lock in a private directory
// so that a running application's camera is not disturbed.
vcam::WindowsSink& sink() {
  // The lambda runs once, on the first call. A failed mkdtemp leaves XDG_RUNTIME_DIR as it was,
  // both trace variables are removed before the output opens, and a failed open ends the process
  // with exit code 1.
  static std::optional<vcam::WindowsSink> opened = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "bench-camera-XXXXXX").string();
    if (mkdtemp(dir.data()) != nullptr)
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("NEVATRO_CAMERA_TRACE");
    unsetenv("NEVATRO_CAMERA_SNAPSHOT");
    auto result = vcam::WindowsSink::open_at(NEVATRO_CAMERA_LIB,
                                             [] { return std::chrono::steady_clock::now(); });
    if (!result) {
      std::fprintf(stderr, "camera output: %s\n", result.error().c_str());
      std::exit(1);
    }
    return std::optional<vcam::WindowsSink>(std::move(*result));
  }();
  return *opened;
}

// DoNotOptimize and ClobberMemory keep the copy from being removed, so this time is the baseline
// for every ratio.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(CANVAS_BYTES, 7), to(CANVAS_BYTES);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), CANVAS_BYTES);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy)->Name("memcpy_canvas")->Unit(benchmark::kMicrosecond);

// The converter's output is always 1280x720; the other source sizes, including portrait 720x1280,
// exercise the fitting.
void BM_Convert(benchmark::State& state, std::uint32_t width, std::uint32_t height,
                vcam::ConvertPath path) {
  vcam::Converter converter(1280, 720, path);
  const auto frame = frame_of(width, height);
  for (auto _ : state) {
    auto canvas = converter.convert(frame);
    benchmark::DoNotOptimize(canvas.data());
    benchmark::ClobberMemory();
  }
}

// The last row needs only 5120 bytes, so the buffer is 719 strides plus one row. Stride 5120 gives
// exactly CANVAS_BYTES; stride 6000 gives 4,314,000 + 5,120 = 4,319,120.
void BM_Push(benchmark::State& state, std::size_t stride) {
  std::vector<std::uint8_t> canvas(719 * stride + CANVAS_STRIDE, 9);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sink().push_frame(canvas, stride));
  }
}

void BM_ConvertAndPush(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
  vcam::Converter converter(1280, 720);
  const auto frame = frame_of(width, height);
  for (auto _ : state) {
    auto canvas = converter.convert(frame);
    benchmark::DoNotOptimize(sink().push_frame(canvas, CANVAS_STRIDE));
  }
}

// Each source size is registered once for each convert path under names like "convert/1280x720".
void register_benchmarks() {
  struct Size {
    std::uint32_t w, h;
  };
  for (Size s : {Size{1280, 720}, Size{1920, 1080}, Size{640, 360}, Size{720, 1280}}) {
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    benchmark::RegisterBenchmark(("convert/" + size).c_str(), BM_Convert, s.w, s.h,
                                 vcam::ConvertPath::direct)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("convert_via_scratch/" + size).c_str(), BM_Convert, s.w, s.h,
                                 vcam::ConvertPath::via_scratch)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("push/stride_5120", BM_Push, std::size_t{5120})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("push/stride_6000", BM_Push, std::size_t{6000})
      ->Unit(benchmark::kMicrosecond);
  for (Size s : {Size{1280, 720}, Size{1920, 1080}}) {
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    benchmark::RegisterBenchmark(("convert_and_push/" + size).c_str(), BM_ConvertAndPush, s.w, s.h)
        ->Unit(benchmark::kMicrosecond);
  }
}

// Keeps each benchmark's real time per iteration (the median when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // An iteration run's time is kept until a median aggregate for the same name arrives and
  // replaces it. After any aggregate, medians_ marks the name, so later iteration runs no longer
  // overwrite the stored time.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred)
        continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = run.GetAdjustedRealTime();
      }
      if (run.run_type == Run::RT_Aggregate)
        medians_[name] = true;
    }
  }

  // Prints nothing without a positive memcpy time. Otherwise it prints every stored time divided
  // by that base, in name order, with memcpy_canvas itself at 1.00x.
  void print_ratios() const {
    const auto base = times_.find("memcpy_canvas");
    if (base == times_.end() || base->second <= 0)
      return;
    std::printf(
        "\nratio to memcpy of the %zu-byte canvas (goal: convert_and_push/1280x720 <= 4.5)\n",
        CANVAS_BYTES);
    for (const auto& [name, time] : times_) {
      std::printf("  %-36s %6.2fx\n", name.c_str(), time / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

// The reporter is passed in so the ratios can be printed after the normal console output.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
