// Close to tray, the quit question while a session runs, and the exit-time
// camera stop.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/shell/core/app.hpp"

namespace app {

inline constexpr std::string_view CLOSE_MARKER_FILE = "closed-once";

// Set by a "Quit" answer, never cleared: later exit requests go through.
inline std::atomic<bool> QUIT_CONFIRMED{false};

// A close request of window "main" hides it instead (and may show the notice).
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);

// Writes the marker and shows the notice unless the marker exists.
void show_first_close_notice(const shell::AppHandle& app);

// Holds an exit request back while a session is active and the quit is not
// confirmed; otherwise stops the camera (blocking) and lets the exit proceed.
void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// The pushed session status is "idle", "live" or "backstage".
bool is_session_active(const shell::AppHandle& app);

// Shows the window and asks; the answer arrives in on_quit_answer.
void confirm_quit(const shell::AppHandle& app);

// On the dialog's thread.
void on_quit_answer(shell::AppHandle app, bool confirmed);

}  // namespace app
