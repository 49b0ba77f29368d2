/*
 * Drives the desktop harness through closing the main window and quitting from the tray. While the
 * marker file under the data directory is missing, closing hides the window, shows an
 * informational notice and writes "1" to the marker. Quitting asks a warning question only while
 * the pushed session state counts as active. Once a quit is confirmed, through the dialog or
 * through on_quit_answer, the camera session stops, the placeholder is shown and the loop ends
 * with exit code 0. The process-wide QUIT_CONFIRMED flag carries that confirmation between
 * requests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/src/exit.hpp"
#include "harness.hpp"

namespace {

using app_test::Desktop;
using app_test::Json;

// Reads the whole file in binary mode; a missing file yields an empty string, so marker checks
// fail by value rather than by exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state text is parsed as JSON before sending, so a malformed literal throws inside the test.
// A failing ASSERT here returns only from this helper, not from the calling test.
void push_session(Desktop& desktop, const char* state) {
  ASSERT_TRUE(desktop.call("tray_update", Json{{"state", Json::parse(state)}}).ok());
}

TEST(CloseToTray, HidesTheWindowAndShowsTheNoticeWhileTheMarkerIsMissing) {
  Desktop desktop;
  desktop.start();
  const shell::MessageDialog notice{
      shell::MessageKind::info, "Nevatro is still running",
      "Nevatro is still running, so your session and Nevatro Camera keep working.\n\n"
      "Use the Nevatro icon in the system tray to open it again or to quit.",
      shell::MessageButtons::ok()};

  desktop.backend->close_window("main");
  // The notice appears asynchronously, so the loop runs until it does. The window must then be
  // hidden, not destroyed.
  ASSERT_TRUE(desktop.backend->wait_for([&] { return desktop.backend->dialogs().size() == 1; }));
  auto window = desktop.backend->window("main");
  EXPECT_FALSE(window->destroyed);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(read_file(desktop.marker()), "1");
  EXPECT_EQ(desktop.backend->dialogs()[0].dialog, notice);
  desktop.backend->answer_next_dialog(true);

  // the second close only hides
  desktop.backend->click_tray_item("main", "open");
  desktop.backend->close_window("main");
  desktop.backend->run_until_idle();
  // Two hide calls, one per close with a reopen from the tray in between, and still a single
  // dialog, because the marker now exists.
  EXPECT_EQ(desktop.backend->window("main")->hide_calls, 2);
  EXPECT_EQ(desktop.backend->dialogs().size(), 1u);

  // the marker removed: the notice comes again and the marker is rewritten
  std::filesystem::remove(desktop.marker());
  desktop.backend->close_window("main");
  ASSERT_TRUE(desktop.backend->wait_for([&] { return desktop.backend->dialogs().size() == 2; }));
  EXPECT_EQ(read_file(desktop.marker()), "1");
  // Closing never ends the application, so the exit code stays unset.
  EXPECT_FALSE(desktop.backend->exit_code());
}

TEST(CloseToTray, ShowsTheNoticeEachTimeTheMarkerCannotBeWritten) {
  Desktop desktop;
  desktop.start();
  // a file where the data directory's parent should be
  std::ofstream(desktop.root / "data") << "x";
  // Since the marker can never be written, each close adds one more dialog: one after the first
  // close, two after the second.
  for (std::size_t closes = 1; closes <= 2; ++closes) {
    desktop.backend->close_window("main");
    ASSERT_TRUE(
        desktop.backend->wait_for([&] { return desktop.backend->dialogs().size() == closes; }));
  }
  EXPECT_FALSE(desktop.backend->window("main")->visible);
}

struct QuitCase {
  const char* session;  // SessionState JSON; empty: none pushed
  // Whether quitting must ask before exiting.
  bool asks;
};

class Quit : public ::testing::TestWithParam<QuitCase> {};

TEST_P(Quit, AsksOnlyWhileASessionIsActive) {
  Desktop desktop;
  // A room is added so that vcam_start can join it. Afterwards the camera waits for a persona, and
  // the current placeholder count is kept to see whether quitting shows it again.
  desktop.rooms->add_room(std::make_shared<room::fake::Room>("studio"));
  desktop.start();
  // An empty session string means no state is pushed at all.
  if (*GetParam().session)
    push_session(desktop, GetParam().session);
  ASSERT_TRUE(desktop.call("vcam_start", Json{{"wsUrl", "wss://r"}, {"token", "t"}}).ok());
  const int placeholders = *desktop.placeholders;

  desktop.backend->click_tray_item("main", "quit");
  // Without an active session the quit goes straight through: exit code 0, no dialog, the camera
  // back to idle and at least one more placeholder call.
  if (!GetParam().asks) {
    ASSERT_TRUE(desktop.wait_exit());
    EXPECT_EQ(desktop.backend->exit_code(), 0);
    EXPECT_TRUE(desktop.backend->dialogs().empty());
    // the camera session was left and the placeholder shown before the exit
    EXPECT_EQ(desktop.state->vcam.status(), vcam::VcamState::Idle{});
    EXPECT_GT(*desktop.placeholders, placeholders);
    return;
  }
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.backend->open_dialogs().size() == 1; }));
  const auto question = desktop.backend->open_dialogs()[0].dialog;
  EXPECT_EQ(question, (shell::MessageDialog{
                          shell::MessageKind::warning, "Quit Nevatro?",
                          "Your session is still running. Quitting Nevatro ends it, and Nevatro "
                          "Camera goes back to the placeholder.",
                          shell::MessageButtons::ok_cancel("Quit", "Cancel")}));
  // While the question is open nothing has changed yet: the window stays visible, there is no exit
  // code, and the camera still waits for a persona.
  EXPECT_TRUE(desktop.backend->window("main")->visible);
  EXPECT_FALSE(desktop.backend->exit_code());
  EXPECT_EQ(desktop.state->vcam.status(), vcam::VcamState::WaitingForPersona{});
}

// Only status live or backstage, or busy set to true, count as active. Status matching is case
// sensitive, as the Live row shows, and an ended or missing status with busy false does not ask.
INSTANTIATE_TEST_SUITE_P(
    Sessions, Quit,
    ::testing::Values(QuitCase{"", false},
                      QuitCase{R"({"status":"live","busy":false,"personas":[]})", true},
                      QuitCase{R"({"status":"backstage","busy":false,"personas":[]})", true},
                      QuitCase{R"({"status":"idle","busy":true,"personas":[]})", true},
                      QuitCase{R"({"status":"Live","busy":false,"personas":[]})", false},
                      QuitCase{R"({"status":"ended","busy":false,"personas":[]})", false},
                      QuitCase{R"({"busy":false,"personas":[]})", false}));

TEST(QuitAnswer, CancelKeepsRunningAndQuitExitsAfterStoppingTheCamera) {
  Desktop desktop;
  auto room = std::make_shared<room::fake::Room>("studio");
  desktop.rooms->add_room(room);
  desktop.start();
  push_session(desktop, R"({"status":"live","busy":false,"personas":[]})");
  ASSERT_TRUE(desktop.call("vcam_start", Json{{"wsUrl", "wss://r"}, {"token", "t"}}).ok());

  desktop.backend->click_tray_item("main", "quit");
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.backend->open_dialogs().size() == 1; }));
  // Cancelling leaves the flag unset, the app running and the room not closed.
  ASSERT_TRUE(desktop.backend->answer_next_dialog(false));
  desktop.backend->run_until_idle();
  EXPECT_FALSE(app::QUIT_CONFIRMED.load());
  EXPECT_FALSE(desktop.backend->exit_code());
  EXPECT_EQ(room->close_calls(), 0);

  // two requests before an answer: two questions; "Quit" in either exits
  desktop.backend->system_exit_request();
  desktop.backend->click_tray_item("main", "quit");
  ASSERT_TRUE(
      desktop.backend->wait_for([&] { return desktop.backend->open_dialogs().size() == 2; }));
  // Answers the second question, the one raised from the tray. The exit then stops the camera,
  // closing the room exactly once.
  ASSERT_TRUE(desktop.backend->answer_dialog(desktop.backend->open_dialogs()[1].id, true));
  ASSERT_TRUE(desktop.wait_exit());
  EXPECT_TRUE(app::QUIT_CONFIRMED.load());
  EXPECT_EQ(desktop.backend->exit_code(), 0);
  EXPECT_EQ(room->close_calls(), 1);
  EXPECT_EQ(desktop.state->vcam.status(), vcam::VcamState::Idle{});
}

TEST(QuitAnswer, AfterAConfirmedQuitExitRequestsGoThrough) {
  Desktop desktop;
  desktop.start();
  push_session(desktop, R"({"status":"live","busy":false,"personas":[]})");
  // Calling the answer handler directly with true sets the confirmation, so the exit goes through
  // without any question even though a live session was pushed.
  app::on_quit_answer(desktop.handle(), true);
  ASSERT_TRUE(desktop.wait_exit());
  EXPECT_TRUE(desktop.backend->dialogs().empty());
  // no camera session: the stop still showed the placeholder
  EXPECT_EQ(*desktop.placeholders, 1);
}

}  // namespace
