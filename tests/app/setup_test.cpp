/*
 * Checks the app's start-up through the test harness's Desktop, which runs the app on a scripted
 * shell backend. Tests drive that backend directly: its windows, page loads, new-window requests
 * and second launches. Each test builds its own Desktop and calls start before inspecting the
 * backend. Log lines are read through a logging::Capture created before start. A few tests call
 * app functions directly, without a Desktop: the NEVATRO_WEB_URL lookup, the camera-output
 * fallback and the default log filter.
 */
#include <gtest/gtest.h>

#include "app/config/deployment.hpp"
#include "app/src/setup.hpp"
#include "harness.hpp"
#include "platform/log/log.hpp"

namespace {

using app_test::Desktop;
using app_test::Json;

TEST(Setup, OpensWindowMainWithItsSettings) {
  Desktop desktop;
  desktop.start();
  auto windows = desktop.backend->windows();
  ASSERT_EQ(windows.size(), 1u);
  const shell::WindowSpec& spec = windows[0].spec;
  EXPECT_EQ(spec.label, "main");
  ASSERT_TRUE(spec.url.is_external());
  EXPECT_EQ(spec.url.external_url()->href(), "http://localhost:3000/");
  EXPECT_EQ(spec.title, "Nevatro");
  EXPECT_EQ(spec.inner_size, (shell::Size{1360, 860}));
  EXPECT_EQ(spec.min_inner_size, (shell::Size{960, 640}));
  EXPECT_EQ(spec.user_agent, std::string(app::WEB_USER_AGENT));
  // Pins the user agent's length as well as its text, so any edit to the constant shows up here.
  EXPECT_EQ(spec.user_agent->size(), 125u);
  EXPECT_TRUE(spec.visible);
  EXPECT_TRUE(spec.resizable);
  // spec.visible is what start asked for; windows[0].visible is the backend's actual state after
  // start.
  EXPECT_TRUE(windows[0].visible);
}

TEST(Setup, TheRoomClientLoadsOnlyOnceThePageHasLoaded) {
  Desktop desktop;
  desktop.start();
  // start alone must not prepare the room client; preparation waits for the page.
  EXPECT_EQ(desktop.rooms->prepares(), 0);
  desktop.backend->navigate("main", app_test::kPage);
  // Preparation happens through queued work, so the loop is drained before counting; EXPECT_GE
  // allows more than one preparation.
  desktop.backend->run_until_idle();
  EXPECT_GE(desktop.rooms->prepares(), 1);
}

struct Loading {
  std::optional<std::string> web_url;
  const char* line;
  const char* address;
};

class LoadingLine : public ::testing::TestWithParam<Loading> {};

TEST_P(LoadingLine, NamesTheHostInItsDebugForm) {
  logging::Capture capture("info");
  Desktop desktop({.web_url = GetParam().web_url});
  desktop.start();
  // Only the app's own target is read. The single expected line shows the optional host in debug
  // form: a quoted host, bracketed for IPv6, or None for an address without a host, such as a data
  // URL.
  const auto messages = capture.messages("nevatro_desktop");
  EXPECT_EQ(messages, std::vector<std::string>{GetParam().line});
  // A web_url that is unset or not usable falls back to the default streaming address, which is
  // both logged and loaded.
  EXPECT_EQ(desktop.backend->window("main")->current_url, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoadingLine,
    ::testing::Values(
        Loading{std::nullopt, "loading Some(\"www.nevatro.example\")",
                "https://www.nevatro.example/streaming"},
        Loading{"http://localhost:3000/", "loading Some(\"localhost\")", "http://localhost:3000/"},
        Loading{"data:text/html,hi", "loading None", "data:text/html,hi"},
        Loading{"http://[::1]:3000/x", "loading Some(\"[::1]\")", "http://[::1]:3000/x"},
        // not valid text: as if unset
        Loading{"http://\xff.example/", "loading Some(\"www.nevatro.example\")",
                "https://www.nevatro.example/streaming"}));

using WebAppUrlDeathTest = ::testing::Test;

TEST_F(WebAppUrlDeathTest, EndsTheProcessForTextThatIsNoUrl) {
  // The threadsafe style re-runs the test binary for each death check, so the child reads the
  // variable set just before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("NEVATRO_WEB_URL", "", 1);
  EXPECT_DEATH(app::web_app_url(), "NEVATRO_WEB_URL must be a URL: RelativeUrlWithoutBase");
  ::setenv("NEVATRO_WEB_URL", "http://", 1);
  EXPECT_DEATH(app::web_app_url(), "NEVATRO_WEB_URL must be a URL: EmptyHost");
  ::unsetenv("NEVATRO_WEB_URL");
}

TEST(Setup, NewWindowRequestsOpenTheAddressInTheSystemHandler) {
  logging::Capture capture("trace");
  Desktop desktop;
  desktop.start();
  // Start-up messages are dropped, so the last check sees only what the two requests logged, at
  // any level down to trace.
  capture.clear();
  EXPECT_EQ(desktop.backend->request_new_window("main", "https://elsewhere.example/a?b#c"),
            shell::NewWindowResponse::deny);
  // From here the system handler fails: the request is still denied, the failed address is not
  // recorded and nothing is logged.
  desktop.backend->fail_open_url("no handler");
  EXPECT_EQ(desktop.backend->request_new_window("main", "https://elsewhere.example/2"),
            shell::NewWindowResponse::deny);
  EXPECT_EQ(desktop.backend->opened_urls(),
            std::vector<std::string>{"https://elsewhere.example/a?b#c"});
  // Denying means no second window is ever created.
  EXPECT_EQ(desktop.backend->windows().size(), 1u);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(Setup, ASecondLaunchBringsTheHiddenWindowForward) {
  Desktop desktop;
  desktop.start();
  // Closing leaves the window in place but hidden, and the minimize leaves it hidden and
  // minimized.
  desktop.backend->close_window("main");
  desktop.backend->minimize_window("main");
  desktop.backend->run_until_idle();
  ASSERT_FALSE(desktop.backend->window("main")->visible);

  // The second launch's arguments and working directory play no part in bringing the window
  // forward.
  ASSERT_TRUE(desktop.backend->second_launch({"nevatro-desktop", "--ignored"}, "/"));
  // Focus arrives asynchronously, so the test waits for it before checking visibility and
  // minimized state.
  ASSERT_TRUE(desktop.backend->wait_for([&] { return desktop.backend->window("main")->focused; }));
  auto window = desktop.backend->window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
}

TEST(StartUp, FallsBackToTheDoNothingOutputWhenTheCameraCannotBeOpened) {
  logging::Capture capture("info");
  // A failing factory makes open_camera_output return a NullSink and log exactly one error line
  // that ends with the factory's message.
  auto sink = app::open_camera_output([] {
    return std::expected<std::unique_ptr<vcam::FrameSink>, std::string>(
        std::unexpected("could not load x: gone"));
  });
  ASSERT_NE(dynamic_cast<vcam::NullSink*>(sink.get()), nullptr);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::error);
  EXPECT_EQ(records[0].target, "nevatro_desktop");
  EXPECT_EQ(records[0].message, "virtual camera unavailable: could not load x: gone");

  // A factory that succeeds has its sink returned as is, and no further record is logged.
  auto opened = app::open_camera_output([] {
    return std::expected<std::unique_ptr<vcam::FrameSink>, std::string>(
        std::make_unique<app_test::CountingSink>(std::make_shared<std::atomic<int>>(0)));
  });
  EXPECT_NE(dynamic_cast<app_test::CountingSink*>(opened.get()), nullptr);
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(StartUp, TheDefaultFilterLetsShellInfoThroughAndHoldsRoomInfoBack) {
  auto filter = logging::Filter::parse(app::DEFAULT_LOG_FILTER);
  EXPECT_TRUE(filter.enabled(logging::Level::info, "nevatro_desktop"));
  EXPECT_TRUE(filter.enabled(logging::Level::info, "vcam_core"));
  // Info from the room library's target is held back while warnings from libwebrtc pass; debug is
  // off even for the app's own target.
  EXPECT_FALSE(filter.enabled(logging::Level::info, "livekit::room"));
  EXPECT_TRUE(filter.enabled(logging::Level::warn, "libwebrtc"));
  EXPECT_FALSE(filter.enabled(logging::Level::debug, "nevatro_desktop"));
}

}  // namespace
