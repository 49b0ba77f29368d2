/*
 * Tests the update check against a local HTTP server. It covers the loop that waits, checks and
 * asks the user; the outcome of a single pass, including stalled servers; installing a package;
 * and the session rule that holds updates back. Waits run on FakeClock, so hours of intervals pass
 * at once and tests compare clock times in seconds. UpdaterHarness assembles the program without
 * starting it and runs the loop on a task while the test thread pumps the shell and answers
 * dialogs. StartedDesktop uses a started program and signed releases for single passes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/context.hpp"
#include "app/src/assembly.hpp"
#include "app/src/updater.hpp"
#include "platform/log/log.hpp"
#include "platform/room/fake/fake_room.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/backends/headless/headless.hpp"
#include "platform/shell/plugins/updater/updater.hpp"
#include "tests/app/harness.hpp"
#include "tests/platform/shell/updater/support.hpp"

namespace {

using updater_test::Bytes;
using updater_test::LocalServer;
using updater_test::Reply;

// Accepts every frame and discards it, so the program can be assembled without a camera.
class NoSink final : public vcam::FrameSink {
 public:
  std::expected<void, std::string> push_frame(std::span<const std::uint8_t>, std::size_t) override {
    return {};
  }
  void show_placeholder() override {}
};

// The update task's waits on a fake clock: each wait advances the clock at
// once; `at` runs after every wait with the new time. The task is stopped at
// its `passes`-th interval wait.
class FakeClock {
 public:
  // passes counts the interval waits allowed, including the one that stops the task.
  explicit FakeClock(int passes) : passes_(passes) {}

  app::UpdateSleep sleeper() {
    // The hook is copied under the lock and run after it is released, so a hook that changes app
    // state never holds mutex_.
    return [this](std::chrono::seconds duration) {
      std::function<void(long)> hook;
      long now;
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration.count());
        now = now_ += duration.count();
        hook = at_;
        // The stopping wait still advances the clock and records itself, but skips the hook; with
        // passes 1, the first interval wait returns false.
        if (duration == app::UPDATE_CHECK_INTERVAL && --passes_ == 0)
          return false;
      }
      if (hook)
        hook(now);
      return true;
    };
  }
  void at(std::function<void(long now)> hook) { at_ = std::move(hook); }
  long now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::vector<long> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  long now_ = 0;
  int passes_;
  std::vector<long> sleeps_;
  std::function<void(long)> at_;
};

// The assembled program on the headless shell (not started: no setup hook,
// so no update task of its own), its updater pointed at a local server.
struct UpdaterHarness {
  std::shared_ptr<shell::headless::Backend> backend = shell::headless::Backend::create();
  std::optional<shell::App> app;
  FakeClock clock;
  std::mutex mutex;
  std::vector<long> request_times;
  // Last: its thread, which records into the members above, ends first.
  LocalServer server;

  explicit UpdaterHarness(int passes) : clock(passes) {
    // Builds the real configuration, then points the updater's endpoints at the local server's
    // /latest.json before assembling.
    auto context = app_config::build_app_context(app_config::embedded_asset_table());
    auto settings = shell::UpdaterSettings::from_json(context.config.plugins.at("updater")).value();
    settings.endpoints = {server.url("/latest.json")};
    context.config.plugins["updater"] = settings.to_json();
    auto state =
        app::make_app_state(std::make_unique<NoSink>(), std::make_shared<room::fake::Client>());
    auto built = app::assemble_app(shell::Builder::new_with_backend(backend), state)
                     .build(std::move(context));
    if (!built)
      ADD_FAILURE() << built.error().text();
    app.emplace(std::move(*built));
    // Each metadata request records the fake clock's time, which is how tests see when a check
    // happened.
    server.on_request([this](const updater_test::Request& request) {
      if (request.path == "/latest.json") {
        std::lock_guard lock(mutex);
        request_times.push_back(clock.now());
      }
    });
  }

  const shell::AppHandle& handle() const { return app->handle(); }

  // Pushes a session with this status, not busy, with no active persona and no personas; nullopt
  // leaves the status unset.
  void set_status(std::optional<std::string> status) {
    handle().state<app::TrayModel>().session.set(
        app::SessionState{std::move(status), false, std::nullopt, {}});
  }

  // The metadata offers this version with a package URL on the same server. The offer alone serves
  // nothing at /pkg, so a download there gets 404, as in PackageNotFound.
  void offer(const std::string& version) {
    server.reply("/latest.json", {200, "OK",
                                  R"({"version":")" + version + R"(","url":")" +
                                      server.url("/pkg") + R"(","signature":"c2ln"})"});
  }

  struct Shown {
    long at;
    shell::MessageDialog dialog;
  };

  // Runs the loop on a task while this thread pumps the shell and answers
  // every question with `answer`.
  std::vector<Shown> run_loop(bool answer) {
    std::atomic<bool> done{false};
    auto task = rt::spawn([&, handle = handle()](std::stop_token) {
      app::run_updater_loop(handle, clock.sleeper());
      done = true;
    });
    std::vector<Shown> shown;
    // Each round waits until a dialog opens or the task ends. It then answers every open dialog
    // with the same choice and stamps each one with the current clock time.
    while (!done) {
      backend->wait_for([&] { return done || !backend->open_dialogs().empty(); });
      for (const auto& record : backend->open_dialogs()) {
        shown.push_back({clock.now(), record.dialog});
        backend->answer_dialog(record.id, answer);
      }
    }
    task.join();
    return shown;
  }
};

// The question expected when 1.0.3 is offered over the installed 1.0.2: OK and Cancel buttons
// labelled Update now and Later.
const shell::MessageDialog kQuestion{
    shell::MessageKind::info, "Update Nevatro",
    "Nevatro 1.0.3 is available. You have 1.0.2.\n\nUpdate now? Nevatro will restart.",
    shell::MessageButtons::ok_cancel("Update now", "Later")};

TEST(UpdateLoop, WaitsForTheSessionAsksAndAsksAgainAfterLater) {
  // Two passes: the task stops at its second interval wait.
  UpdaterHarness harness(2);
  harness.offer("1.0.3");
  harness.set_status("live");
  // The session ends at 200 s; nothing is shown before.
  harness.clock.at([&](long now) {
    if (now == 200)
      harness.set_status(std::nullopt);
  });
  logging::Capture capture;
  auto shown = harness.run_loop(false);

  // Trace: the check at 20 s finds the session live. The task then re-checks the session every 60
  // s without a new request, at 80, 140 and 200. At 200 the hook clears the status, and the
  // question is shown and answered Later. The 21600 s interval leads to the second check and
  // question at 21800, and the next interval wait stops the task.
  EXPECT_EQ(harness.clock.sleeps(), (std::vector<long>{20, 60, 60, 60, 21600, 21600}));
  EXPECT_EQ(harness.request_times, (std::vector<long>{20, 21800}));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].at, 200);
  EXPECT_EQ(shown[1].at, 21800);
  EXPECT_EQ(shown[0].dialog, kQuestion);
  // Each postponed question logs both the offer and the postponement.
  EXPECT_EQ(
      capture.messages(app::UPDATER_LOG_TARGET),
      (std::vector<std::string>{"update available: 1.0.2 -> 1.0.3", "update 1.0.3 postponed",
                                "update available: 1.0.2 -> 1.0.3", "update 1.0.3 postponed"}));
}

struct PassCase {
  const char* name;
  std::optional<std::string> offered;  // none: the endpoint answers `status`
  int status;
  bool answer;                     // to the question, when asked
  std::vector<std::string> lines;  // of the updater's target
  std::size_t questions;
};

// Gives the case name in failure output instead of the struct's raw bytes.
void PrintTo(const PassCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdatePass : public ::testing::TestWithParam<PassCase> {};

TEST_P(UpdatePass, LogsItsOutcomeAndWaitsTheIntervalAfterwards) {
  const auto& c = GetParam();
  // One pass: the first interval wait ends the task.
  UpdaterHarness harness(1);
  if (c.offered) {
    harness.offer(*c.offered);
  } else {
    // Without an offer, the endpoint answers the given status with an empty body.
    harness.server.reply("/latest.json",
                         {c.status, c.status == 204 ? "No Content" : "Not Found", ""});
  }
  logging::Capture capture;
  auto shown = harness.run_loop(c.answer);
  EXPECT_EQ(shown.size(), c.questions);
  EXPECT_EQ(capture.messages(app::UPDATER_LOG_TARGET), c.lines);
  // Whatever the outcome, one interval wait follows the pass, so a failure is not retried any
  // sooner.
  EXPECT_EQ(harness.clock.sleeps(), (std::vector<long>{20, 21600}));
}

// Lower offers a version with a leading v, which still counts as older than 1.0.2. Only
// PackageNotFound asks; answering yes leads to the failed download from /pkg.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdatePass,
    ::testing::Values(
        PassCase{"NoContent", std::nullopt, 204, false, {"up to date (1.0.2)"}, 0},
        PassCase{"Equal", "1.0.2", 200, false, {"up to date (1.0.2)"}, 0},
        PassCase{"Lower", "v1.0.1", 200, false, {"up to date (1.0.2)"}, 0},
        PassCase{"EndpointNotFound",
                 std::nullopt,
                 404,
                 false,
                 {"update check failed: no release was found at the update endpoint"},
                 0},
        PassCase{"PackageNotFound",
                 "1.0.3",
                 200,
                 true,
                 {"update available: 1.0.2 -> 1.0.3",
                  "update check failed: Download request failed with status: 404 Not Found"},
                 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct StallCase {
  const char* name;
  Reply reply;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class UpdateStall : public ::testing::TestWithParam<StallCase> {};

// A server that holds the connection without getting on ends the pass within
// the limits (shortened here), and the next pass is planned as usual.
TEST_P(UpdateStall, EndsThePassWithAWarning) {
  const auto& c = GetParam();
  UpdaterHarness harness(1);
  harness.handle().state<shell::updater::Settings>().stall_limits = {std::chrono::seconds(2),
                                                                     std::chrono::seconds(2), 100};
  harness.server.reply("/latest.json", c.reply);
  logging::Capture capture;
  auto shown = harness.run_loop(false);
  // The stalled check offers nothing, so no question is shown.
  EXPECT_TRUE(shown.empty());
  const auto lines = capture.messages(app::UPDATER_LOG_TARGET);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is fixed: the request URL, then the reason Operation too slow.
  EXPECT_TRUE(lines[0].starts_with("update check failed: request to " +
                                   harness.server.url("/latest.json") +
                                   " failed: Operation too slow"))
      << lines[0];
  EXPECT_EQ(harness.clock.sleeps(), (std::vector<long>{20, 21600}));
}

// NeverAnswers keeps the connection silent; Drips sends its body slowly, pausing 300 ms at a time.
INSTANTIATE_TEST_SUITE_P(
    Servers, UpdateStall,
    ::testing::Values(StallCase{"NeverAnswers", Reply{.silent = true}},
                      StallCase{"Drips", Reply{.body = std::string(1000, ' '),
                                               .drip = std::chrono::milliseconds(300)}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The started program (tray, single-instance listener), its updater taking
// releases signed by `signer` from `server`.
struct StartedDesktop {
  LocalServer server;
  updater_test::Signer signer;
  updater_test::PrivateTmp tmp;
  app_test::Desktop desktop;

  // Settings are changed after start, on the state the updater reads, so the check uses the local
  // server and the signer's key.
  StartedDesktop() {
    desktop.start();
    auto& settings = desktop.handle().state<shell::updater::Settings>();
    settings.value.endpoints = {server.url("/latest.json")};
    settings.value.pubkey = signer.public_key();
  }

  // The package is served at /pkg, and the metadata carries a signature over its bytes together
  // with the text version:1.0.3.
  void publish(const Bytes& package) {
    server.reply("/pkg", {200, "OK", std::string(package.begin(), package.end())});
    server.reply("/latest.json",
                 {200, "OK",
                  R"({"version":"1.0.3","url":")" + server.url("/pkg") + R"(","signature":")" +
                      signer.sign(package, "version:1.0.3") + R"("})"});
  }

  // One pass on a task, answering "Update now", while this thread runs the loop.
  shell::Result<> pass() {
    std::optional<shell::Result<>> result;
    std::atomic<bool> done{false};
    auto& backend = desktop.backend;
    auto task = rt::spawn([&, handle = desktop.handle()](std::stop_token) {
      // A sleeper that never stops the pass and never waits real time.
      result = app::check_and_prompt_update(handle, [](std::chrono::seconds) { return true; });
      done = true;
    });
    while (!done) {
      backend->wait_for([&] { return done || !backend->open_dialogs().empty(); });
      // Answers every open dialog with yes until none is left, then waits again.
      while (backend->answer_next_dialog(true)) {
      }
    }
    task.join();
    // The task has joined, so result is set.
    return *result;
  }
};

TEST(UpdateInstall, AFailedLaunchLeavesTheTrayAndTheSingleInstance) {
  StartedDesktop started;
  // Not a program of this system: the launch fails.
  started.publish(updater_test::bytes("MZ\x90 a Windows installer"));
  // The package cannot be executed here, so the pass returns an error that carries the OS error
  // text.
  auto pass = started.pass();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().message.starts_with("could not start the installer "))
      << pass.error().message;
  EXPECT_TRUE(pass.error().message.ends_with("Exec format error (os error 8)"))
      << pass.error().message;

  auto tray = started.desktop.backend->tray("main");
  ASSERT_TRUE(tray);
  // After a failed launch the tray stays and the single-instance listener still accepts a second
  // launch.
  EXPECT_FALSE(tray->removed);
  EXPECT_TRUE(started.desktop.backend->second_launch({"nevatro-desktop"}, "/"));
  // No downloaded files remain in the private temp directory.
  EXPECT_TRUE(started.tmp.entries().empty());
}

// The other way: the installer starts, the program ends with code 0.
TEST(UpdateInstallDeathTest, AStartedInstallerEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test: it finds the parent's record path.
  std::optional<updater_test::TempDir> owned;
  // The parent creates the record directory and exports its path; the re-run child inherits the
  // variable and skips this step.
  if (!std::getenv("NEVATRO_RECORD_ARGS_FILE")) {
    owned.emplace();
    ::setenv("NEVATRO_RECORD_ARGS_FILE", (owned->path / "args.txt").c_str(), 1);
  }
  const std::filesystem::path record = std::getenv("NEVATRO_RECORD_ARGS_FILE");
  // The child runs a pass whose package holds the recorder as the installer. A successful launch
  // ends the process with code 0; a pass that returns prints its outcome and exits with 1.
  EXPECT_EXIT(
      {
        StartedDesktop started;
        started.publish(updater_test::make_zip(
            {{"Nevatro-setup.exe", updater_test::read_text(UPDATER_RECORDER_PATH)}}));
        auto pass = started.pass();
        std::fprintf(stderr, "returned: %s\n", pass ? "ok" : pass.error().message.c_str());
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  // The recorder runs as its own process, so the parent polls for its record for up to 400 × 50 ms
  // = 20 s.
  for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string recorded = updater_test::read_text(record);
  // The first line of the record is the installer's path.
  const std::filesystem::path installer = recorded.substr(0, recorded.find('\n'));
  EXPECT_EQ(installer.filename(), "Nevatro-setup.exe") << recorded;
  // Removes the directory the installer ran from.
  std::filesystem::remove_all(installer.parent_path());
  ::unsetenv("NEVATRO_RECORD_ARGS_FILE");
}

TEST(UpdateBlockedBySession, OnlyRunningSessionsBlock) {
  UpdaterHarness harness(1);
  EXPECT_FALSE(app::update_blocked_by_session(harness.handle()));  // nothing pushed yet
  // Only the exact lowercase idle, live and backstage block; Live, ended, the empty string and a
  // null status do not.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"idle", true},   {"live", true}, {"backstage", true},   {"Live", false},
      {"ended", false}, {"", false},    {std::nullopt, false},
  };
  for (const auto& [status, blocked] : cases) {
    harness.set_status(status);
    EXPECT_EQ(app::update_blocked_by_session(harness.handle()), blocked) << status.value_or("null");
  }
}

}  // namespace
