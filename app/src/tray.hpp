// The tray icon "main" and its menu, rebuilt whole from the pushed session
// state and the camera status; session actions go back to the web app as
// "tray-command" events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/records.hpp"
#include "platform/shell/core/app.hpp"
#include "vcam-core/src/vcam.hpp"

namespace app {

inline constexpr std::string_view TRAY_ID = "main";
inline constexpr std::string_view TRAY_COMMAND_EVENT = "tray-command";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

struct TrayCommand {
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct GoLive {
    bool operator==(const GoLive&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Persona {
    std::optional<std::string> persona_id;  // none: the original face
    bool operator==(const Persona&) const = default;
  };
  std::variant<Start, GoLive, Stop, Persona> value;
  bool operator==(const TrayCommand&) const = default;
};

// {"action":"start"}, ..., {"action":"persona","personaId":ID or null}.
shell::Json serialize_tray_command(const TrayCommand& command);

// The menu for `session` (none: the menu without a session) and the camera
// status's variant. Reads nothing else.
shell::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app, const SessionState* session,
                                           const vcam::VcamState& camera);

// Creates and registers the tray icon with the menu without a session.
shell::Result<shell::TrayIcon> create_tray(const shell::AppHandle& app,
                                           const vcam::VcamState& camera);

// Rebuilds the menu from TrayModel and `camera` and installs it; a failed
// build logs a warning and keeps the current menu. Any thread.
void refresh_tray(const shell::AppHandle& app, const vcam::VcamState& camera);

// The tray's menu-event handler (main thread).
void handle_tray_menu_event(const shell::AppHandle& app, std::string_view item_id);

// Shows, unminimizes and focuses window "main"; each outcome ignored.
void show_main_window(const shell::AppHandle& app);

}  // namespace app
