/*
 * Builds the tray icon's menu from an optional session snapshot and the virtual camera's state,
 * and turns menu clicks into window actions, an app exit, or JSON commands emitted to the main
 * window. create_tray installs the menu without a session and registers handle_tray_menu_event;
 * refresh_tray later reads the session out of TrayModel and replaces the whole menu. Item ids tie
 * the builder to the handler: "open", "quit", "start", "stop", "go_live", and the persona prefix
 * followed by a persona id, where the bare prefix means no persona. Every append step returns on
 * its first failure and passes the shell error up unchanged.
 */
#include "app/src/tray.hpp"

#include "app/src/state.hpp"
#include "platform/log/log.hpp"

namespace app {

namespace {

// Persona check items get this prefix plus the persona id; the "None" item uses the prefix alone,
// which the handler turns into a Persona command without an id.
constexpr std::string_view PERSONA_PREFIX = "persona:";
constexpr std::string_view QUIT_ACCELERATOR = "CmdOrCtrl+Q";

// False when the session has no status at all, so a missing status falls through to the "off" and
// "Start Session" branches.
bool status_is(const SessionState& session, std::string_view text) {
  return session.status && *session.status == text;
}

// Busy wins over the status: a busy session whose status is "live" still reads "working".
std::string session_line(const SessionState& session) {
  if (session.busy)
    return "Session: working\u2026";
  if (status_is(session, "idle"))
    return "Session: waiting for a GPU\u2026";
  if (status_is(session, "live"))
    return "Session: live";
  if (status_is(session, "backstage"))
    return "Session: backstage";
  return "Session: off";
}

// Any camera state other than Idle, Streaming or Error falls through to the final "connecting"
// line.
std::string camera_line(const vcam::VcamState& camera) {
  if (camera.is<vcam::VcamState::Idle>())
    return "Nevatro Camera: placeholder";
  if (camera.is<vcam::VcamState::Streaming>())
    return "Nevatro Camera: showing your persona";
  if (camera.is<vcam::VcamState::Error>())
    return "Nevatro Camera: error (open Nevatro)";
  return "Nevatro Camera: connecting\u2026";  // connecting, waiting for the persona
}

// Items built with enabled false serve as read-only information lines, such as the session and
// camera lines.
shell::Result<> append_item(shell::Menu& menu, std::string id, std::string text, bool enabled,
                            std::optional<std::string_view> accelerator = std::nullopt) {
  auto item = shell::menu_item(std::move(id), std::move(text), enabled, accelerator);
  if (!item)
    return std::unexpected(item.error());
  return menu.append(std::move(*item));
}

shell::Result<> append_open_and_quit(shell::Menu& menu) {
  if (auto ok = append_item(menu, "open", "Open Nevatro", true); !ok)
    return ok;
  return append_item(menu, "quit", "Quit Nevatro", true, QUIT_ACCELERATOR);
}

// A choice is open only while live or backstage. The submenu also needs at least one persona,
// while its items need only the open choice. Example: backstage, personas a and b, active b: the
// submenu is enabled, "None" is unchecked, and only the item with id prefix+"b" is checked.
shell::Result<shell::Submenu> persona_submenu(const SessionState& session) {
  const bool choice_open = status_is(session, "live") || status_is(session, "backstage");
  shell::Submenu submenu{"personas", "Persona", choice_open && !session.personas.empty(), {}};
  shell::CheckMenuItem none{std::string(PERSONA_PREFIX), "None (original face)", choice_open,
                            !session.activePersonaId.has_value()};
  if (auto ok = submenu.append(std::move(none)); !ok)
    return std::unexpected(ok.error());
  for (const PersonaItem& persona : session.personas) {
    const bool checked = session.activePersonaId && *session.activePersonaId == persona.id;
    shell::CheckMenuItem item{std::string(PERSONA_PREFIX) + persona.id, persona.name, choice_open,
                              checked};
    if (auto ok = submenu.append(std::move(item)); !ok)
      return std::unexpected(ok.error());
  }
  return submenu;
}

shell::Result<> append_session_menu(shell::Menu& menu, const SessionState& session,
                                    const vcam::VcamState& camera) {
  if (auto ok = append_item(menu, "info", session_line(session), false); !ok)
    return ok;
  if (auto ok = append_item(menu, "info-cam", camera_line(camera), false); !ok)
    return ok;
  if (auto ok = menu.append(shell::Separator{}); !ok)
    return ok;

  // While busy, the action items stay in the menu but are disabled.
  const bool enabled = !session.busy;
  // The id "stop" carries three different labels, and the handler sends the same Stop command for
  // each of them.
  if (status_is(session, "live")) {
    if (auto ok = append_item(menu, "stop", "End Stream", enabled); !ok)
      return ok;
  } else if (status_is(session, "idle")) {
    if (auto ok = append_item(menu, "stop", "Leave Queue", enabled); !ok)
      return ok;
  } else if (status_is(session, "backstage")) {
    if (auto ok = append_item(menu, "go_live", "Go Live", enabled); !ok)
      return ok;
    if (auto ok = append_item(menu, "stop", "Stop Session", enabled); !ok)
      return ok;
  } else {
    if (auto ok = append_item(menu, "start", "Start Session", enabled); !ok)
      return ok;
  }

  // The persona submenu follows the action items, and a separator comes before Open and Quit.
  auto submenu = persona_submenu(session);
  if (!submenu)
    return std::unexpected(submenu.error());
  if (auto ok = menu.append(std::move(*submenu)); !ok)
    return ok;
  if (auto ok = menu.append(shell::Separator{}); !ok)
    return ok;
  return append_open_and_quit(menu);
}

// The emit result is discarded, so a failed delivery to the main window is dropped silently.
void send(const shell::AppHandle& app, const TrayCommand& command) {
  (void)app.emit_to(MAIN_WINDOW_LABEL, TRAY_COMMAND_EVENT, serialize_tray_command(command));
}

}  // namespace

// The visitor writes one "action" per variant alternative; a Persona without an id writes
// personaId as JSON null rather than leaving the key out.
shell::Json serialize_tray_command(const TrayCommand& command) {
  shell::Json json = shell::Json::object();
  struct Writer {
    shell::Json& json;
    void operator()(const TrayCommand::Start&) const { json["action"] = "start"; }
    void operator()(const TrayCommand::GoLive&) const { json["action"] = "go_live"; }
    void operator()(const TrayCommand::Stop&) const { json["action"] = "stop"; }
    void operator()(const TrayCommand::Persona& persona) const {
      json["action"] = "persona";
      json["personaId"] =
          persona.persona_id ? shell::Json(*persona.persona_id) : shell::Json(nullptr);
    }
  };
  std::visit(Writer{json}, command.value);
  return json;
}

// app is unused here. A null session gives the three-entry placeholder menu.
shell::Result<shell::Menu> build_tray_menu(const shell::AppHandle& app, const SessionState* session,
                                           const vcam::VcamState& camera) {
  (void)app;
  shell::Menu menu;
  if (session == nullptr) {
    if (auto ok = append_item(menu, "info", "Open Nevatro to sign in and start", false); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = menu.append(shell::Separator{}); !ok)
      return std::unexpected(ok.error());
    if (auto ok = append_open_and_quit(menu); !ok)
      return std::unexpected(ok.error());
    return menu;
  }
  if (auto ok = append_session_menu(menu, *session, camera); !ok)
    return std::unexpected(ok.error());
  return menu;
}

// The tray always starts with the menu without a session. The icon is set only when the app has a
// default window icon.
shell::Result<shell::TrayIcon> create_tray(const shell::AppHandle& app,
                                           const vcam::VcamState& camera) {
  auto menu = build_tray_menu(app, nullptr, camera);
  if (!menu)
    return std::unexpected(menu.error());
  shell::TrayIconBuilder builder{std::string(TRAY_ID)};
  builder.tooltip("Nevatro").menu(std::move(*menu)).on_menu_event(handle_tray_menu_event);
  if (const auto& icon = app.default_window_icon())
    builder.icon(*icon);
  return builder.build(app);
}

// Does nothing when no tray with TRAY_ID is registered. session.get() copies the state out, so the
// menu is built from a snapshot. A failed build logs a warning and keeps the old menu, and the
// result of set_menu is ignored.
void refresh_tray(const shell::AppHandle& app, const vcam::VcamState& camera) {
  auto tray = app.tray_by_id(TRAY_ID);
  if (!tray)
    return;
  const std::optional<SessionState> session = app.state<TrayModel>().session.get();
  auto menu = build_tray_menu(app, session ? &*session : nullptr, camera);
  if (!menu) {
    logging::warn(TRAY_LOG_TARGET, "tray menu: {}", menu.error().text());
    return;
  }
  (void)tray->set_menu(std::move(*menu));
}

// Ids matching no branch are ignored.
void handle_tray_menu_event(const shell::AppHandle& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "start") {
    send(app, {TrayCommand::Start{}});
  } else if (item_id == "stop") {
    send(app, {TrayCommand::Stop{}});
  } else if (item_id == "go_live") {
    send(app, {TrayCommand::GoLive{}});
  } else if (item_id.starts_with(PERSONA_PREFIX)) {
    // For the "None" item, rest is empty, so persona_id stays empty and the command serializes
    // personaId as null.
    const std::string_view rest = item_id.substr(PERSONA_PREFIX.size());
    TrayCommand::Persona persona;
    if (!rest.empty())
      persona.persona_id = std::string(rest);
    send(app, {persona});
  }
}

// Returns quietly when there is no main window; it is shown and unminimized before it takes focus.
void show_main_window(const shell::AppHandle& app) {
  auto window = app.window(MAIN_WINDOW_LABEL);
  if (!window)
    return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace app
