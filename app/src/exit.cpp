/*
 * Keeps the main window alive when it is closed, and holds back application exit while a session
 * runs. A close request on the main window is cancelled and the window hidden. A marker file in
 * the app data directory decides whether the one-time notice still needs showing. An exit request
 * is held back when the tray's stored session status is active and QUIT_CONFIRMED is unset. A
 * "Quit" answer sets the flag and calls exit again, so handle_run_event then reaches the blocking
 * camera stop.
 */
#include "app/src/exit.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/src/state.hpp"
#include "app/src/tray.hpp"
#include "platform/runtime/task.hpp"
#include "platform/shell/plugins/dialog.hpp"

namespace app {

namespace {

// Where the notice tells the user to look for the icon.
constexpr std::string_view TRAY_AREA_NAME = "the system tray";

bool is_active_status(std::string_view status) {
  return status == "idle" || status == "live" || status == "backstage";
}

void write_marker(const std::filesystem::path& dir, const std::filesystem::path& marker) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    return;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << '1';
}

}  // namespace

void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::close_requested ||
      window.label() != MAIN_WINDOW_LABEL)
    return;
  event.prevent_close();
  (void)window.hide();
  show_first_close_notice(window.app_handle());
}

void show_first_close_notice(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir)
    return;
  const std::filesystem::path marker = *dir / CLOSE_MARKER_FILE;
  std::error_code error;
  (void)std::filesystem::status(marker, error);
  // status() fails when the marker cannot be examined, including when it does not exist. Only a
  // successful lookup skips the notice.
  if (!error)
    return;  // the file system knows the marker
  // The marker is written before the dialog is shown. If the directory cannot be created, no
  // marker is written and the notice appears again on the next close.
  write_marker(*dir, marker);
  shell::MessageDialog notice{
      shell::MessageKind::info, "Nevatro is still running",
      fmt::format("Nevatro is still running, so your session and Nevatro Camera keep working.\n\n"
                  "Use the Nevatro icon in {} to open it again or to quit.",
                  TRAY_AREA_NAME),
      shell::MessageButtons::ok()};
  app.state<shell::dialog::Dialogs>().show(std::move(notice), nullptr);
}

bool is_session_active(const shell::AppHandle& app) {
  std::optional<std::string> status;
  {
    // The block ends before the comparison, so the tray lock is released first. An empty record
    // (no tray_update yet) or a null status counts as inactive.
    auto session = app.state<TrayModel>().session.lock();
    if (*session && (*session)->status)
      status = *(*session)->status;
  }
  return status && is_active_status(*status);
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::exit_requested)
    return;
  if (is_session_active(app) && !QUIT_CONFIRMED.load()) {
    event.prevent_exit();
    confirm_quit(app);
    return;
  }
  // The controller is copied into the task, which then owns what it stops. block_on holds the exit
  // until stop() has returned.
  vcam::Vcam camera = app.state<AppStateRef>()->vcam;
  // On a runtime task, while the main thread waits for it.
  rt::block_on(rt::spawn(TASK_OWNER, [camera](std::stop_token) mutable { camera.stop(); }));
}

void confirm_quit(const shell::AppHandle& app) {
  // The window may be hidden in the tray, so it is shown before the question is asked.
  show_main_window(app);
  shell::MessageDialog question{shell::MessageKind::warning, "Quit Nevatro?",
                                "Your session is still running. Quitting Nevatro ends it, and "
                                "Nevatro Camera goes back to the "
                                "placeholder.",
                                shell::MessageButtons::ok_cancel("Quit", "Cancel")};
  app.state<shell::dialog::Dialogs>().show(
      std::move(question), [app](bool confirmed) { on_quit_answer(app, confirmed); });
}

void on_quit_answer(shell::AppHandle app, bool confirmed) {
  if (!confirmed)
    return;
  // The flag is stored before exit(0), so the exit request that exit(0) raises passes straight to
  // the camera stop instead of asking again.
  QUIT_CONFIRMED.store(true);
  app.exit(0);
}

}  // namespace app
