// tray_update with a long persona list, answered through the whole program
// on the headless shell: decoding, storing, rebuilding and installing the menu.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/app/harness.hpp"

namespace {

shell::Json session(int personas) {
  shell::Json list = shell::Json::array();
  for (int i = 0; i < personas; ++i)
    list.push_back({{"id", "p" + std::to_string(i)}, {"name", "Persona " + std::to_string(i)}});
  return {{"state",
           {{"status", "live"}, {"busy", false}, {"activePersonaId", "p3"}, {"personas", list}}}};
}

void TrayUpdate(benchmark::State& state) {
  app_test::Desktop desktop;
  desktop.start();
  const shell::Json args = session(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = desktop.call("tray_update", args);
    if (!answer.ok())
      state.SkipWithError("tray_update was rejected");
  }
  state.counters["items"] = static_cast<double>(state.range(0));
}
BENCHMARK(TrayUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Kernel figures of this process: threads now, resident set in kB.
std::size_t threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}
double rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6));
  }
  return 0;
}

// A burst of 10,000 camera commands fired at once: the threads it takes and
// the resident set during it and 10 s after its end.
void CameraCommandBurst(benchmark::State& state) {
  app_test::Desktop desktop;
  desktop.start();
  for (auto _ : state) {
    const std::size_t threads_before = threads();
    const double rss_before = rss_kb();
    std::vector<shell::headless::PageCall> calls;
    for (int i = 0; i < 10000; ++i)
      calls.push_back(desktop.backend->invoke("main", "vcam_stop"));
    std::size_t most = threads_before;
    double rss_most = rss_before;
    (void)desktop.backend->wait_for([&] {
      most = std::max(most, threads());
      rss_most = std::max(rss_most, rss_kb());
      return std::all_of(calls.begin(), calls.end(), [](const auto& call) { return call.done(); });
    });
    calls.clear();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_most"] = static_cast<double>(most);
    state.counters["rss_before_MB"] = rss_before / 1024;
    state.counters["rss_most_MB"] = rss_most / 1024;
    state.counters["rss_after_10s_MB"] = rss_kb() / 1024;
  }
}
BENCHMARK(CameraCommandBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
