// Start-up, exit requests, windows, tray icons and menus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/shell/plugins/opener.hpp"
#include "tests/platform/shell/fixture.hpp"

namespace {

using shell::Json;
using shell::RunEvent;
using shell_test::Harness;

// Maps each run-event kind to the text the tests collect. The final "?" covers a value outside the
// three named kinds, so the function returns on every path.
std::string kind_name(RunEvent::Kind kind) {
  switch (kind) {
    case RunEvent::Kind::ready:
      return "ready";
    case RunEvent::Kind::exit_requested:
      return "exit_requested";
    case RunEvent::Kind::exit:
      return "exit";
  }
  return "?";
}

// Building runs nothing. start() runs the setup hook on the main loop and only then delivers
// ready, so the expected order is the setup entry first, then "ready".
TEST(StartUp, SetupHookRunsOnTheMainLoopBeforeReady) {
  Harness h;
  std::vector<std::string> order;
  auto b = h.builder();
  b.setup([&](const shell::AppHandle& app) -> shell::Result<> {
    order.push_back(app.on_main_thread() ? "setup on main" : "setup elsewhere");
    return {};
  });
  h.build(b);
  EXPECT_TRUE(order.empty());  // nothing runs before the loop
  h.start([&](const shell::AppHandle&, RunEvent& e) { order.push_back(kind_name(e.kind)); });
  EXPECT_EQ(order, (std::vector<std::string>{"setup on main", "ready"}));
}

// A setup hook that returns an error makes start() end the process with "Failed to setup app: "
// followed by the error's text. EXPECT_DEATH matches that text as a regex.
TEST(StartUpDeathTest, SetupErrorEndsTheProcess) {
  Harness h;
  auto b = h.builder();
  b.setup([](const shell::AppHandle&) -> shell::Result<> {
    return std::unexpected(shell::Error("no window"));
  });
  h.build(b);
  EXPECT_DEATH(h.start(), "Failed to setup app: no window");
}

// The run-event handler holds exit requests back until `allow` is set.
struct ExitFixture : ::testing::Test {
  Harness h;
  // Read by the handler at each exit request; a test sets it to let a later request through.
  bool allow = false;
  // One entry per run event: the kind's name, plus the exit code in parentheses when the event
  // carries one.
  std::vector<std::string> seen;

  void SetUp() override {
    auto b = h.builder();
    h.build(b);
    h.start([this](const shell::AppHandle&, RunEvent& e) {
      // For example, exit(3) is recorded as "exit_requested(3)", while a request without a code,
      // such as the system's, is recorded as plain "exit_requested".
      seen.push_back(kind_name(e.kind) + (e.code ? "(" + std::to_string(*e.code) + ")" : ""));
      if (e.kind == RunEvent::Kind::exit_requested && !allow)
        e.prevent_exit();
    });
    // start() has already delivered ready, so clearing here leaves only the events each test
    // causes.
    seen.clear();
  }
};

TEST_F(ExitFixture, PreventedRequestKeepsRunningThenALaterOneEnds) {
  // The request goes through run_until_idle, the handler prevents it, and no exit code is set.
  h.handle().exit(3);
  h.backend->run_until_idle();
  EXPECT_EQ(h.backend->exit_code(), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"exit_requested(3)"}));

  // From here requests pass. The one from the thread is handled on the loop after the join and
  // yields exit_requested(4), then exit(4).
  allow = true;
  // Raised from another thread: handled on the main loop.
  std::thread([&] { h.handle().exit(4); }).join();
  h.backend->run_until_idle();
  EXPECT_EQ(h.backend->exit_code(), 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"exit_requested(3)", "exit_requested(4)", "exit(4)"}));

  // Nothing runs after the exit.
  bool ran = false;
  // After the exit the loop no longer runs posted work, so the flag stays false.
  h.backend->post([&] { ran = true; });
  h.backend->run_until_idle();
  EXPECT_FALSE(ran);
}

// A system request reaches the handler with no code. restart() adds no exit_requested entry of its
// own, only exit(0), so the handler gets no chance to prevent it.
TEST_F(ExitFixture, SystemRequestCarriesNoCodeAndRestartCannotBePrevented) {
  h.backend->system_exit_request();
  h.backend->run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"exit_requested"}));

  h.handle().restart();  // on the main thread: at once
  EXPECT_EQ(seen, (std::vector<std::string>{"exit_requested", "exit(0)"}));
  EXPECT_TRUE(h.backend->restarted());
  EXPECT_EQ(h.backend->exit_code(), 0);
}

// run_return blocks on its own thread. wait_for polls until the setup hook's window exists, the
// invoke is served there, and exit(5) makes run_return return 5 so the join finishes.
TEST(LoopThread, LoopOnItsOwnThreadServesTheTestsActions) {
  Harness h;
  auto b = h.builder();
  b.invoke_handler([](shell::Invoke& call) {
    // Resolves with whether the handler ran on the main thread; true shows that the loop's own
    // thread counts as main.
    call.responder.resolve(Json(call.app.on_main_thread()));
    return true;
  });
  b.setup([](const shell::AppHandle& app) -> shell::Result<> {
    auto url = url::parse(shell_test::kPage).value();
    auto window = shell::WindowBuilder(app, "main", shell::WebviewUrl::external(url)).build();
    if (!window)
      return std::unexpected(window.error());
    return {};
  });
  h.build(b);
  int code = -1;
  // The loop thread writes code and the test reads it only after join, which orders the write
  // before the read.
  std::thread loop([&] { code = h.app->run_return(nullptr); });
  ASSERT_TRUE(h.backend->wait_for([&] { return h.backend->window("main").has_value(); }));
  auto call = h.backend->invoke("main", "greet");
  ASSERT_TRUE(h.backend->wait_for([&] { return call.done(); }));
  EXPECT_EQ(call.value(), Json(true));  // the handler ran on the loop's thread
  h.handle().exit(5);
  loop.join();
  EXPECT_EQ(code, 5);
}

struct WindowFixture : ::testing::Test {
  Harness h;
  std::vector<std::string> events;

  void SetUp() override {
    auto b = h.builder();
    b.plugin(shell::opener::init());
    // A close of "main" is prevented and the window is hidden instead. Any other label goes on to
    // destruction, which is recorded as well.
    b.on_window_event([this](const shell::Window& w, shell::WindowEvent& e) {
      if (e.kind == shell::WindowEvent::Kind::close_requested) {
        events.push_back("close " + w.label());
        if (w.label() == "main") {
          e.prevent_close();
          (void)w.hide();
        }
      } else if (e.kind == shell::WindowEvent::Kind::destroyed) {
        events.push_back("destroyed " + w.label());
      }
    });
    // The context is built by hand here, not through Harness::build, so the global API scripts and
    // the default icon can be set.
    auto context = shell_test::make_context({});
    // Static storage keeps these string views valid for as long as the built app refers to them.
    static constexpr std::string_view scripts[] = {"core();", "dialog();"};
    context.config.with_global_api = true;
    context.global_api_scripts = shell::GlobalApiScripts{{scripts[0], scripts[1]}};
    // One pixel: four channel bytes, width 1, height 1.
    context.default_window_icon = shell::RgbaImage{{1, 2, 3, 4}, 1, 1};
    auto built = b.build(std::move(context));
    ASSERT_TRUE(built.has_value());
    h.app.emplace(std::move(*built));
    h.start();
  }
};

// A window built without an icon of its own gets the context's default one. Its init scripts list
// the global API scripts in order, followed by the opener's.
TEST_F(WindowFixture, CreatedWithItsSettingsScriptsAndIcon) {
  auto window =
      shell::WindowBuilder(h.handle(), "main",
                           shell::WebviewUrl::external(url::parse(shell_test::kPage).value()))
          .title("Example")
          .inner_size(1360, 860)
          .min_inner_size(960, 640)
          .user_agent("UA/1")
          .build();
  ASSERT_TRUE(window.has_value());
  auto record = h.backend->window("main").value();
  EXPECT_EQ(record.spec.title, "Example");
  EXPECT_EQ(record.spec.inner_size, (shell::Size{1360, 860}));
  EXPECT_EQ(record.spec.min_inner_size, (shell::Size{960, 640}));
  EXPECT_EQ(record.spec.user_agent, "UA/1");
  EXPECT_EQ(record.current_url, shell_test::kPage);
  EXPECT_TRUE(record.visible);
  EXPECT_EQ(record.spec.icon, (shell::RgbaImage{{1, 2, 3, 4}, 1, 1}));
  ASSERT_EQ(record.spec.init_scripts.size(), 3u);  // the web API, then the opener's link script
  EXPECT_EQ(record.spec.init_scripts[0], "core();");
  EXPECT_EQ(record.spec.init_scripts[1], "dialog();");

  auto again =
      shell::WindowBuilder(h.handle(), "main", shell::WebviewUrl::app("/index.html")).build();
  // A second window with a label already in use fails to build.
  EXPECT_FALSE(again.has_value());
}

// close_window sends a close request. Main's is prevented, so it survives hidden. Side goes on to
// destroyed and disappears from the handle's lookup, while the backend keeps its record marked as
// destroyed.
TEST_F(WindowFixture, PreventedCloseHidesAndOtherClosesDestroy) {
  h.open_main();
  ASSERT_TRUE(
      shell::WindowBuilder(h.handle(), "side", shell::WebviewUrl::app("/index.html")).build());
  h.backend->close_window("main");
  h.backend->close_window("side");
  h.backend->run_until_idle();

  EXPECT_EQ(events, (std::vector<std::string>{"close main", "close side", "destroyed side"}));
  auto main = h.backend->window("main").value();
  EXPECT_FALSE(main.destroyed);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(h.handle().window("main").has_value());
  EXPECT_FALSE(h.handle().window("side").has_value());
  EXPECT_TRUE(h.backend->window("side")->destroyed);
}

// On the main thread, hide() takes effect at once. From another thread, show, unminimize and focus
// return success but only queue the change, which the next run_until_idle applies.
TEST_F(WindowFixture, WindowCallsOnTheMainThreadAnswerAndFromOthersAreQueued) {
  auto window = h.open_main();
  h.backend->minimize_window("main");
  ASSERT_TRUE(window.hide().has_value());
  h.backend->run_until_idle();

  std::thread([&] {
    EXPECT_TRUE(window.show().has_value());
    EXPECT_TRUE(window.unminimize().has_value());
    EXPECT_TRUE(window.set_focus().has_value());
  }).join();
  EXPECT_FALSE(h.backend->window("main")->visible);  // not before the loop runs
  h.backend->run_until_idle();
  auto record = h.backend->window("main").value();
  EXPECT_TRUE(record.visible);
  EXPECT_FALSE(record.minimized);
  EXPECT_TRUE(record.focused);

  // The close is prevented, so destroy_window is needed to remove main. After that, calls through
  // the held window handle fail.
  h.backend->close_window("main");
  h.backend->run_until_idle();
  ASSERT_TRUE(h.backend->destroy_window("main").has_value());
  EXPECT_FALSE(window.show().has_value());  // gone
}

// Only main has a new-window hook, which records the address and denies. Side has none, so its
// request is denied without reaching any hook, and asked holds a single URL.
TEST_F(WindowFixture, NewWindowRequestsGoToTheHookOrAreDenied) {
  std::vector<std::string> asked;
  auto url = url::parse(shell_test::kPage).value();
  ASSERT_TRUE(shell::WindowBuilder(h.handle(), "main", shell::WebviewUrl::external(url))
                  .on_new_window([&](const url::Url& address, const shell::NewWindowFeatures&) {
                    asked.push_back(address.href());
                    return shell::NewWindowResponse::deny;
                  })
                  .build());
  ASSERT_TRUE(
      shell::WindowBuilder(h.handle(), "side", shell::WebviewUrl::app("/index.html")).build());

  EXPECT_EQ(h.backend->request_new_window("main", "https://other.example/x"),
            shell::NewWindowResponse::deny);
  EXPECT_EQ(h.backend->request_new_window("side", "https://other.example/y"),
            shell::NewWindowResponse::deny);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://other.example/x"}));
}

// The variable is set after build and still takes effect, so app_data_dir reads it when called and
// appends the config identifier. The harness context gives no default icon and a non-empty
// argument list.
TEST(AppPaths, DataDirectoryIsTheUsersDataDirectoryAndIdentifier) {
  Harness h;
  auto b = h.builder();
  h.build(b);
  ::setenv("XDG_DATA_HOME", "/tmp/shell-test-data", 1);
  EXPECT_EQ(h.handle().app_data_dir().value(),
            std::filesystem::path("/tmp/shell-test-data/io.example.shell-test"));
  EXPECT_EQ(h.handle().package_info().name, "Example");
  EXPECT_EQ(h.handle().config().identifier, "io.example.shell-test");
  EXPECT_FALSE(h.handle().default_window_icon().has_value());
  EXPECT_FALSE(h.handle().args().empty());
}

// A tray is built with a nested menu. Clicks on its items reach on_menu_event on the main thread,
// clicks on an unknown tray are dropped, and set_menu from another thread waits until the loop
// runs.
TEST(Tray, MenuPicksReachTheHandlerAndMenusAreReplacedFromAnyThread) {
  Harness h;
  auto b = h.builder();
  h.build(b);
  h.start();

  shell::Menu menu;
  // menu_item returns an expected result; value() assumes it succeeded.
  ASSERT_TRUE(menu.append(shell::menu_item("info", "Info", false).value()));
  ASSERT_TRUE(menu.append(shell::Separator{}));
  shell::Submenu sub{"personas", "Persona", true, {}};
  ASSERT_TRUE(sub.append(shell::CheckMenuItem{"persona:", "None", true, true}));
  ASSERT_TRUE(menu.append(sub));
  ASSERT_TRUE(menu.append(shell::menu_item("quit", "Quit", true, "CmdOrCtrl+Q").value()));

  std::vector<std::string> picked;
  auto tray = shell::TrayIconBuilder("main")
                  .tooltip("Example")
                  .menu(menu)
                  .on_menu_event([&](const shell::AppHandle& app, std::string_view id) {
                    picked.push_back(std::string(id) + (app.on_main_thread() ? "@main" : "@other"));
                  })
                  .build(h.handle());
  ASSERT_TRUE(tray.has_value());
  // Tray ids are unique, so a second tray with id "main" fails to build.
  EXPECT_FALSE(shell::TrayIconBuilder("main").build(h.handle()).has_value());
  EXPECT_EQ(h.backend->tray("main")->spec.menu, menu);
  EXPECT_EQ(h.backend->tray("main")->spec.tooltip, "Example");

  h.backend->click_tray_item("main", "quit");
  h.backend->click_tray_item("nope", "quit");
  h.backend->run_until_idle();
  EXPECT_EQ(picked, (std::vector<std::string>{"quit@main"}));

  shell::Menu replaced;
  ASSERT_TRUE(replaced.append(shell::menu_item("open", "Open", true).value()));
  std::thread([&] {
    EXPECT_TRUE(h.handle().tray_by_id("main")->set_menu(replaced).has_value());
  }).join();
  h.backend->run_until_idle();
  EXPECT_EQ(h.backend->tray("main")->spec.menu, replaced);
  // Counts menu swaps, so one set_menu call gives exactly 1.
  EXPECT_EQ(h.backend->tray("main")->menu_replacements, 1);
  EXPECT_FALSE(h.handle().tray_by_id("other").has_value());
}

// Each row gives an accelerator text, whether it parses, the expected modifier bits and the
// expected key name. Keys come back upper-cased, and in "Ctrl++" the final + is read as the key
// Plus. Parsing fails for empty text, a missing key, a repeated or unknown modifier, F25, and a
// key of more than one character.
TEST(Accelerators, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t modifiers;
    const char* key;
  };
  using A = shell::Accelerator;
  const Case cases[] = {
      {"CmdOrCtrl+Q", true, A::cmd_or_ctrl, "Q"},
      {"ctrl+shift+f4", true, A::ctrl | A::shift, "F4"},
      {"Alt+Space", true, A::alt, "Space"},
      {"Super+9", true, A::super, "9"},
      {"Ctrl++", true, A::ctrl, "Plus"},
      {"q", true, A::none, "Q"},
      {"", false, 0, ""},
      {"Ctrl+", false, 0, ""},
      {"Ctrl+Ctrl+Q", false, 0, ""},
      {"Hyper+Q", false, 0, ""},
      {"Ctrl+F25", false, 0, ""},
      {"Ctrl+QQ", false, 0, ""},
  };
  // SCOPED_TRACE tags any failure with the row's text. Rows expected to fail stop after the
  // has_value check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = shell::Accelerator::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
  // A bad accelerator deep in a submenu fails the append.
  shell::Submenu sub{
      "s", "S", true, {shell::MenuItem{"x", "X", true, shell::Accelerator{0, "", "Nope+"}}}};
  shell::Menu menu;
  // Appending checks the accelerators of nested items too, and a failed append leaves the menu
  // unchanged.
  EXPECT_FALSE(menu.append(sub).has_value());
  EXPECT_TRUE(menu.items().empty());
}

}  // namespace
