/*
 * Checks the tray menu. build_tray_menu turns an optional SessionState and the camera state into
 * menu elements, tray_update reinstalls the menu from a pushed state, and clicking an item sends a
 * tray command to the main window. Menus are compared as text made by render, one line per
 * element, so each expected menu reads as a short listing. The parameterized cases fix how session
 * status, busy flag, personas and camera state map to labels, enabled flags and checks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/json_decode.hpp"
#include "app/src/tray.hpp"
#include "harness.hpp"

namespace {

using app_test::Desktop;
using app_test::Json;
using vcam::VcamState;

// One line per element: id, "text", then "off" when disabled, "checked", the
// accelerator; submenu items indented below it.
void render(const std::vector<shell::MenuElement>& items, const std::string& indent,
            std::string& out) {
  // Depth-first: a submenu's line comes before its own items, which are two spaces deeper, and
  // only then come its later siblings.
  for (const auto& element : items) {
    out += indent;
    if (std::holds_alternative<shell::Separator>(element)) {
      out += "---\n";
    } else if (auto* item = std::get_if<shell::MenuItem>(&element)) {
      // Plain items print no kind word; check items and submenus are prefixed with check and sub.
      out += item->id + " \"" + item->text + "\"" + (item->enabled ? "" : " off");
      if (item->accelerator)
        out += " [" + item->accelerator->text + "]";
      out += "\n";
    } else if (auto* check = std::get_if<shell::CheckMenuItem>(&element)) {
      out += "check " + check->id + " \"" + check->text + "\"" + (check->enabled ? "" : " off") +
             (check->checked ? " checked" : "") + "\n";
    } else if (auto* sub = std::get_if<shell::Submenu>(&element)) {
      out += "sub " + sub->id + " \"" + sub->text + "\"" + (sub->enabled ? "" : " off") + "\n";
      render(sub->items, indent + "  ", out);
    }
  }
}

// Renders a whole menu starting at column zero.
std::string render(const shell::Menu& menu) {
  std::string out;
  render(menu.items(), "", out);
  return out;
}

// Expected menu when no session has been pushed: a disabled hint, then the common tail. The camera
// state makes no difference.
constexpr const char* kWithoutSession =
    "info \"Open Nevatro to sign in and start\" off\n"
    "---\n"
    "open \"Open Nevatro\"\n"
    "quit \"Quit Nevatro\" [CmdOrCtrl+Q]\n";

// Separator, Open and Quit: the end of every menu in the cases below.
constexpr const char* kTail =
    "---\n"
    "open \"Open Nevatro\"\n"
    "quit \"Quit Nevatro\" [CmdOrCtrl+Q]\n";

struct MenuCase {
  const char* session;  // SessionState JSON; empty: none pushed
  VcamState camera;
  std::string menu;
};

class TrayMenu : public ::testing::TestWithParam<MenuCase> {};

// The camera line appears only alongside a session. Idle reads placeholder, Streaming says the
// persona is showing, Connecting and WaitingForPersona both read connecting…, and Error points the
// user to the app.
TEST_P(TrayMenu, IsBuiltFromTheSessionAndTheCameraStatus) {
  const auto& c = GetParam();
  Desktop desktop;
  std::optional<app::SessionState> session;
  // Dereferencing tests the first character, so an empty session string means nothing was pushed
  // and a null pointer is passed.
  if (*c.session) {
    auto decoded = app::decode_session_state(nlohmann::json::parse(c.session));
    ASSERT_TRUE(decoded) << decoded.error();
    session = *decoded;
  }
  // The menu is built directly, without starting the desktop; only the handle is needed.
  auto menu = app::build_tray_menu(desktop.handle(), session ? &*session : nullptr, c.camera);
  ASSERT_TRUE(menu) << menu.error().text();
  // On a mismatch the session JSON is printed, to identify the case.
  EXPECT_EQ(render(*menu), c.menu) << c.session;
}

// No status, or one like Live that is not an exact match, shows off with Start Session. idle shows
// the GPU wait with Leave Queue, backstage offers Go Live and Stop Session, and live offers End
// Stream. busy shows working… and disables those actions. Persona items are enabled only under
// live or backstage, and the submenu also needs a non-empty list. A missing active id checks None,
// and an id matching no persona checks nothing. A blank-id persona gets the same item id as None,
// and ids with colons are kept whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMenu,
    ::testing::Values(
        MenuCase{"", VcamState::Idle{}, kWithoutSession},
        MenuCase{"", VcamState::Streaming{1280, 720}, kWithoutSession},
        MenuCase{
            R"({"status":"live","busy":true,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ava"},{"id":"p2","name":"Bo"}]})",
            VcamState::Streaming{640, 360},
            std::string("info \"Session: working\u2026\" off\n"
                        "info-cam \"Nevatro Camera: showing your persona\" off\n"
                        "---\n"
                        "stop \"End Stream\" off\n"
                        "sub personas \"Persona\"\n"
                        "  check persona: \"None (original face)\"\n"
                        "  check persona:p1 \"Ava\"\n"
                        "  check persona:p2 \"Bo\" checked\n") +
                kTail},
        MenuCase{R"({"busy":false,"personas":[{"id":"p1","name":"Ava"}]})", VcamState::Connecting{},
                 std::string("info \"Session: off\" off\n"
                             "info-cam \"Nevatro Camera: connecting\u2026\" off\n"
                             "---\n"
                             "start \"Start Session\"\n"
                             "sub personas \"Persona\" off\n"
                             "  check persona: \"None (original face)\" off checked\n"
                             "  check persona:p1 \"Ava\" off\n") +
                     kTail},
        MenuCase{R"({"status":"idle","busy":false,"personas":[{"id":"p1","name":"Ava"}]})",
                 VcamState::WaitingForPersona{},
                 std::string("info \"Session: waiting for a GPU\u2026\" off\n"
                             "info-cam \"Nevatro Camera: connecting\u2026\" off\n"
                             "---\n"
                             "stop \"Leave Queue\"\n"
                             "sub personas \"Persona\" off\n"
                             "  check persona: \"None (original face)\" off checked\n"
                             "  check persona:p1 \"Ava\" off\n") +
                     kTail},
        MenuCase{
            R"({"status":"backstage","busy":false,"activePersonaId":"zz","personas":[{"id":"p1","name":"Ava"}]})",
            VcamState::Error{"could not join the room: x"},
            std::string("info \"Session: backstage\" off\n"
                        "info-cam \"Nevatro Camera: error (open Nevatro)\" off\n"
                        "---\n"
                        "go_live \"Go Live\"\n"
                        "stop \"Stop Session\"\n"
                        "sub personas \"Persona\"\n"
                        "  check persona: \"None (original face)\"\n"
                        "  check persona:p1 \"Ava\"\n") +
                kTail},
        MenuCase{R"({"status":"backstage","busy":true,"personas":[]})", VcamState::Idle{},
                 std::string("info \"Session: working\u2026\" off\n"
                             "info-cam \"Nevatro Camera: placeholder\" off\n"
                             "---\n"
                             "go_live \"Go Live\" off\n"
                             "stop \"Stop Session\" off\n"
                             "sub personas \"Persona\" off\n"
                             "  check persona: \"None (original face)\" checked\n") +
                     kTail},
        MenuCase{R"({"status":"Live","busy":false,"personas":[{"id":"p1","name":"Ava"}]})",
                 VcamState::Idle{},
                 std::string("info \"Session: off\" off\n"
                             "info-cam \"Nevatro Camera: placeholder\" off\n"
                             "---\n"
                             "start \"Start Session\"\n"
                             "sub personas \"Persona\" off\n"
                             "  check persona: \"None (original face)\" off checked\n"
                             "  check persona:p1 \"Ava\" off\n") +
                     kTail},
        MenuCase{R"({"status":"live","busy":false,"personas":[]})", VcamState::Idle{},
                 std::string("info \"Session: live\" off\n"
                             "info-cam \"Nevatro Camera: placeholder\" off\n"
                             "---\n"
                             "stop \"End Stream\"\n"
                             "sub personas \"Persona\" off\n"
                             "  check persona: \"None (original face)\" checked\n") +
                     kTail},
        MenuCase{
            R"({"status":"live","busy":false,"activePersonaId":"","personas":[{"id":"","name":"Blank"},{"id":"a:b","name":"Colon"}]})",
            VcamState::Idle{},
            std::string("info \"Session: live\" off\n"
                        "info-cam \"Nevatro Camera: placeholder\" off\n"
                        "---\n"
                        "stop \"End Stream\"\n"
                        "sub personas \"Persona\"\n"
                        "  check persona: \"None (original face)\"\n"
                        "  check persona: \"Blank\" checked\n"
                        "  check persona:a:b \"Colon\"\n") +
                kTail}));

TEST(Tray, IsCreatedWithTheMenuWithoutSessionAndFollowsTrayUpdate) {
  Desktop desktop;
  desktop.start();
  auto tray = desktop.backend->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->spec.tooltip, "Nevatro");
  // The tray reuses the window's default icon.
  EXPECT_EQ(tray->spec.icon, desktop.handle().default_window_icon());
  EXPECT_EQ(render(desktop.menu()), kWithoutSession);

  ASSERT_TRUE(desktop
                  .call("tray_update",
                        Json::parse(R"({"state":{"status":"live","busy":false,"personas":[]}})"))
                  .ok());
  // The first 24 characters are exactly the new first line: 4 for info, 1 space, 15 for the quoted
  // "Session: live", then 4 for " off".
  EXPECT_EQ(render(desktop.menu()).substr(0, 24), "info \"Session: live\" off");
}

struct Pick {
  const char* item;
  std::optional<Json> command;  // none: nothing sent
};

class TrayPick : public ::testing::TestWithParam<Pick> {};

// Clicks go through the backend's loop, which is drained before the sent commands are read; no
// pick may end the app.
TEST_P(TrayPick, SendsTheCommandToWindowMain) {
  Desktop desktop;
  desktop.start();
  desktop.backend->click_tray_item("main", GetParam().item);
  desktop.backend->run_until_idle();
  auto sent = desktop.tray_commands();
  if (GetParam().command) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), GetParam().command->dump());
  } else {
    EXPECT_TRUE(sent.empty());
  }
  EXPECT_FALSE(desktop.backend->exit_code());
}

// A persona: id sends everything after the first persona: prefix, colons and quotes included, and
// the bare prefix sends a null personaId. Some ids send nothing: the submenu, both info lines,
// open, and Start, which differs from start only in case.
INSTANTIATE_TEST_SUITE_P(
    Items, TrayPick,
    ::testing::Values(Pick{"start", Json{{"action", "start"}}},
                      Pick{"stop", Json{{"action", "stop"}}},
                      Pick{"go_live", Json{{"action", "go_live"}}},
                      Pick{"persona:", Json{{"action", "persona"}, {"personaId", nullptr}}},
                      Pick{"persona:p1", Json{{"action", "persona"}, {"personaId", "p1"}}},
                      Pick{"persona:a:\"b", Json{{"action", "persona"}, {"personaId", "a:\"b"}}},
                      Pick{"personas", std::nullopt}, Pick{"info", std::nullopt},
                      Pick{"info-cam", std::nullopt}, Pick{"Start", std::nullopt},
                      Pick{"open", std::nullopt}));

// open sends no command, but must undo both the close and the minimize and also take focus.
TEST(TrayPicks, OpenShowsUnminimizesAndFocusesTheWindow) {
  Desktop desktop;
  desktop.start();
  desktop.backend->close_window("main");
  desktop.backend->minimize_window("main");
  desktop.backend->run_until_idle();
  desktop.backend->click_tray_item("main", "open");
  desktop.backend->run_until_idle();
  auto window = desktop.backend->window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
}

TEST(TrayCommands, AreWrittenCompactWithActionFirst) {
  EXPECT_EQ(app::serialize_tray_command({app::TrayCommand::GoLive{}}).dump(),
            R"({"action":"go_live"})");
  // The newline inside the id comes out escaped in the compact text.
  EXPECT_EQ(app::serialize_tray_command({app::TrayCommand::Persona{"x\ny"}}).dump(),
            R"({"action":"persona","personaId":"x\ny"})");
}

// A long persona list through tray_update: every persona in the installed
// menu, in order, the active one checked.
TEST(TrayRebuild, LongPersonaListIsInstalledWhole) {
  // Ten thousand personas with ids "0" to "9999"; "42" is the active one.
  constexpr int kPersonas = 10000;
  Desktop desktop;
  desktop.start();
  Json personas = Json::array();
  for (int i = 0; i < kPersonas; ++i)
    personas.push_back({{"id", std::to_string(i)}, {"name", "Persona " + std::to_string(i)}});
  auto answer = desktop.call("tray_update", Json{{"state",
                                                  {{"status", "live"},
                                                   {"busy", false},
                                                   {"activePersonaId", "42"},
                                                   {"personas", personas}}}});
  ASSERT_TRUE(answer.ok());
  const shell::Menu menu = desktop.menu();
  // The first submenu found is the persona list; it is the only submenu in these menus.
  const auto submenu = std::find_if(menu.items().begin(), menu.items().end(), [](const auto& e) {
    return std::holds_alternative<shell::Submenu>(e);
  });
  ASSERT_NE(submenu, menu.items().end());
  const auto& items = std::get<shell::Submenu>(*submenu).items;
  // One more than the personas: index 0 holds the None item, so persona i sits at i + 1.
  ASSERT_EQ(items.size(), std::size_t{kPersonas} + 1);
  for (int i = 0; i < kPersonas; ++i) {
    const auto& item = std::get<shell::CheckMenuItem>(items[i + 1]);
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(item.id, "persona:" + std::to_string(i));
    ASSERT_EQ(item.text, "Persona " + std::to_string(i));
    ASSERT_EQ(item.checked, i == 42);
  }
}

}  // namespace
