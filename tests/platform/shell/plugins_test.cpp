// Single instance, opener, dialogs, process.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/shell/plugins/dialog.hpp"
#include "platform/shell/plugins/opener.hpp"
#include "platform/shell/plugins/process.hpp"
#include "platform/shell/plugins/single_instance.hpp"
#include "tests/platform/shell/fixture.hpp"

namespace {

using shell::Json;
using shell_test::Harness;

// One handed-over launch as the first instance's callback saw it, including whether the callback
// ran on the main thread.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  bool on_main = false;
};

// Adds the process id and the run's random seed, so repeated or parallel runs use different
// instance names.
std::string unique_name(const char* what) {
  return fmt::format("shell-test-{}-{}-{}", what, ::getpid(),
                     ::testing::UnitTest::GetInstance()->random_seed());
}

// The first app listens under name. Building a second app with the same name finds it, hands over
// its arguments and directory, and calls the given exit hook with 0 instead of ending the process.
// The second app's own callback never runs.
TEST(SingleInstance, LaterLaunchHandsOverAndEnds) {
  const std::string name = unique_name("si");
  std::vector<Launch> launches;

  Harness first;
  auto b1 = first.builder();
  b1.plugin(shell::single_instance::init(
      [&](const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        launches.push_back({std::move(args), std::move(cwd), app.on_main_thread()});
      },
      {name, nullptr}));
  first.build(b1);
  first.start();

  // A second application with the same name: its build hands over and ends.
  std::optional<int> second_exit;
  Harness second;
  auto b2 = second.builder();
  bool second_called = false;
  b2.plugin(shell::single_instance::init(
      [&](const shell::AppHandle&, auto, auto) { second_called = true; },
      {name, [&](int code) { second_exit = code; }}));
  second.build(b2);
  // second_exit is already set by build, before the second app is ever started.
  EXPECT_EQ(second_exit, 0);

  ASSERT_TRUE(first.backend->wait_for([&] { return !launches.empty(); }));
  EXPECT_TRUE(launches[0].on_main);
  EXPECT_EQ(launches[0].args, first.handle().args());  // same process, same command line
  EXPECT_EQ(launches[0].cwd, std::filesystem::current_path().string());
  EXPECT_FALSE(second_called);

  // The client side alone, as another process would call it.
  using shell::single_instance::HandOver;
  // hand_over is the client side alone: it reports delivered when an instance is listening, and
  // no_instance for a name nobody uses.
  EXPECT_EQ(shell::single_instance::hand_over(name, {"prog", "--x"}, "/tmp"), HandOver::delivered);
  ASSERT_TRUE(first.backend->wait_for([&] { return launches.size() == 2; }));
  EXPECT_EQ(launches[1].args, (std::vector<std::string>{"prog", "--x"}));
  EXPECT_EQ(launches[1].cwd, "/tmp");
  EXPECT_EQ(shell::single_instance::hand_over(unique_name("nobody"), {}, "/"),
            HandOver::no_instance);
}

// Without options the plugin takes its name from the config identifier, so second_launch reaches
// it. socket_name joins the identifier, "si", the number and an optional suffix with hyphens.
TEST(SingleInstance, HeadlessSecondLaunchUsesTheIdentifierName) {
  Harness h;
  std::atomic<int> launches = 0;
  auto b = h.builder();
  b.plugin(shell::single_instance::init([&](const shell::AppHandle&, auto, auto) { ++launches; }));
  h.build(b);
  h.start();
  ASSERT_TRUE(h.backend->second_launch({"nevatro"}, "/"));
  EXPECT_TRUE(h.backend->wait_for([&] { return launches == 1; }));
  EXPECT_EQ(shell::single_instance::socket_name("io.x", 1000), "io.x-si-1000");
  EXPECT_EQ(shell::single_instance::socket_name("io.x", 1000, "t"), "io.x-si-1000-t");
}

// Registers the opener, dialog and process plugins and opens main before starting, so tests can
// invoke plugin commands from that window.
struct PluginFixture : ::testing::Test {
  Harness h;
  void SetUp() override {
    auto b = h.builder();
    b.plugin(shell::opener::init()).plugin(shell::dialog::init()).plugin(shell::process::init());
    h.build(b);
    h.open_main();
    h.start();
  }
};

// Direct calls and the open_url command both reach the backend. A non-numeric check rejects url 5
// before anything opens, and after fail_open_url the backend's error text comes back, so
// opened_urls lists only the two successful opens.
TEST_F(PluginFixture, OpenerRecordAndCommandOpenWithTheSystemHandler) {
  auto& opener = h.handle().state<shell::opener::Opener>();
  EXPECT_TRUE(opener.open_url("https://a.example/").has_value());
  auto call = h.call("plugin:opener|open_url", Json{{"url", "https://b.example/"}});
  EXPECT_TRUE(call.ok());
  auto bad = h.call("plugin:opener|open_url", Json{{"url", 5}});
  EXPECT_FALSE(bad.ok());
  h.backend->fail_open_url("no handler");
  auto failed = opener.open_url("https://c.example/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no handler");
  EXPECT_EQ(h.backend->opened_urls(),
            (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

// On the main thread show_blocking returns no value, and even after the loop runs no dialog was
// created.
TEST_F(PluginFixture, BlockingDialogIsRefusedOnTheMainThread) {
  auto answer = h.handle().state<shell::dialog::Dialogs>().show_blocking(
      {shell::MessageKind::info, "T", "x", {}});
  EXPECT_FALSE(answer.has_value());
  h.backend->run_until_idle();
  EXPECT_TRUE(h.backend->dialogs().empty());
}

// Each pass runs show_blocking on a worker and waits until the backend shows the same dialog. It
// then answers the dialog and drains the loop, after which the worker returns that answer; both
// true and false are checked.
TEST_F(PluginFixture, BlockingDialogOffTheMainThreadWaitsForTheAnswer) {
  const shell::MessageDialog question{shell::MessageKind::warning, "Quit?", "Really?",
                                      shell::MessageButtons::ok_cancel("Quit", "Cancel")};
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    auto answer = std::async(std::launch::async, [&] {
      return h.handle().state<shell::dialog::Dialogs>().show_blocking(question);
    });
    ASSERT_TRUE(h.backend->wait_for([&] { return !h.backend->open_dialogs().empty(); }));
    EXPECT_EQ(h.backend->open_dialogs().front().dialog, question);
    ASSERT_TRUE(h.backend->answer_next_dialog(confirmed));
    h.backend->run_until_idle();
    auto result = answer.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, confirmed);
  }
}

// show() does not wait. With default buttons there is no cancel label, and the callback runs off
// the main thread.
TEST_F(PluginFixture, CallbackDialogAnswersOnAThreadOfItsOwn) {
  std::promise<std::pair<bool, bool>> got;  // answer, on the main thread
  h.handle().state<shell::dialog::Dialogs>().show(
      {shell::MessageKind::info, "Hi", "text", {}}, [&](bool confirmed) {
        got.set_value({confirmed, h.handle().on_main_thread()});
      });
  ASSERT_TRUE(h.backend->wait_for([&] { return !h.backend->open_dialogs().empty(); }));
  EXPECT_FALSE(h.backend->open_dialogs().front().dialog.buttons.cancel_label.has_value());
  ASSERT_TRUE(h.backend->answer_next_dialog(true));
  h.backend->run_until_idle();
  auto [confirmed, on_main] = got.get_future().get();
  EXPECT_TRUE(confirmed);
  EXPECT_FALSE(on_main);
}

// The process plugin's exit command with code 2 ends the loop while a blocking dialog still waits,
// and that waiter gets false.
TEST_F(PluginFixture, ExitWithAnOpenDialogReleasesItsWaiter) {
  auto answer = std::async(std::launch::async, [&] {
    return h.handle().state<shell::dialog::Dialogs>().show_blocking(
        {shell::MessageKind::info, "T", "x", {}});
  });
  ASSERT_TRUE(h.backend->wait_for([&] { return !h.backend->open_dialogs().empty(); }));
  auto call = h.backend->invoke("main", "plugin:process|exit", Json{{"code", 2}});
  ASSERT_TRUE(h.backend->wait_for([&] { return h.backend->exit_code().has_value(); }));
  EXPECT_EQ(h.backend->exit_code(), 2);
  EXPECT_EQ(answer.get(), false);
}

}  // namespace
