// The desktop program on the headless shell: assembled as at start-up, with
// a scripted room client, a camera output that counts placeholder calls and
// private data and configuration directories. The test acts as the web page,
// the user and the system.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/context.hpp"
#include "app/src/assembly.hpp"
#include "app/src/exit.hpp"
#include "app/src/state.hpp"
#include "platform/room/fake/fake_room.hpp"
#include "platform/shell/backends/headless/headless.hpp"
#include "vcam-core/src/sink/windows.hpp"

namespace app_test {

using shell::Json;

inline constexpr const char* kPage = "http://localhost:3000/";
// Handler ids of the listeners the page registers before setup runs.
inline constexpr std::uint64_t kStatusHandler = 9001;
inline constexpr std::uint64_t kTrayHandler = 9002;

class CountingSink final : public vcam::FrameSink {
 public:
  explicit CountingSink(std::shared_ptr<std::atomic<int>> placeholders)
      : placeholders_(std::move(placeholders)) {}
  std::expected<void, std::string> push_frame(std::span<const std::uint8_t>, std::size_t) override {
    return {};
  }
  void show_placeholder() override { ++*placeholders_; }

 private:
  std::shared_ptr<std::atomic<int>> placeholders_;
};

struct Options {
  bool camera_registered = false;
  std::optional<std::string> web_url = kPage;  // none: NEVATRO_WEB_URL unset
};

class Desktop {
 public:
  explicit Desktop(Options options = {}) {
    char pattern[] = "/tmp/nevatro-app-test-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    if (options.web_url) {
      ::setenv("NEVATRO_WEB_URL", options.web_url->c_str(), 1);
    } else {
      ::unsetenv("NEVATRO_WEB_URL");
    }
    if (options.camera_registered)
      register_camera();
    app::QUIT_CONFIRMED.store(false);  // a fresh process starts unconfirmed

    state = app::make_app_state(std::make_unique<CountingSink>(placeholders), rooms);
    auto builder = app::assemble_app(shell::Builder::new_with_backend(backend), state);
    auto built = builder.build(app_config::build_app_context(app_config::embedded_asset_table()));
    if (!built)
      ADD_FAILURE() << built.error().text();
    app.emplace(std::move(*built));
  }

  ~Desktop() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  const shell::AppHandle& handle() const { return app->handle(); }

  // The page's listeners first (as if it had loaded before setup), then the
  // setup hook and everything it queued.
  void start() {
    listen_early("vcam-status", kStatusHandler);
    listen_early("tray-command", kTrayHandler);
    app->start(app::handle_run_event);
    backend->run_until_idle();
  }

  shell::headless::PageCall call(std::string command, shell::InvokeBody body = Json::object()) {
    auto pending = backend->invoke("main", command, std::move(body));
    EXPECT_TRUE(backend->wait_for([&] { return pending.done(); })) << command;
    return pending;
  }

  std::vector<Json> status_events() const {
    return backend->received("main", "vcam-status", kStatusHandler);
  }
  std::vector<Json> tray_commands() const {
    return backend->received("main", "tray-command", kTrayHandler);
  }

  // The stored session state, copied.
  std::optional<app::SessionState> session() const {
    return handle().state<app::TrayModel>().session.get();
  }
  shell::Menu menu() const { return backend->tray("main")->spec.menu.value_or(shell::Menu{}); }

  std::filesystem::path marker() const {
    return root / "data" / app_config::IDENTIFIER / "closed-once";
  }

  void register_camera() {
    std::filesystem::create_directories(root / "config/nevatro/registry/HKEY_CLASSES_ROOT/CLSID" /
                                        std::string(vcam::CAMERA_CLSID) / "InprocServer32");
  }

  // Runs the loop until the application has ended.
  bool wait_exit() {
    return backend->wait_for([&] { return backend->exit_code().has_value(); });
  }

  std::filesystem::path root;
  std::shared_ptr<shell::headless::Backend> backend = shell::headless::Backend::create();
  std::shared_ptr<room::fake::Client> rooms = std::make_shared<room::fake::Client>();
  std::shared_ptr<std::atomic<int>> placeholders = std::make_shared<std::atomic<int>>(0);
  app::AppStateRef state;
  std::optional<shell::App> app;

 private:
  void listen_early(const char* event, std::uint64_t handler) {
    (void)backend->invoke_from("main", kPage, false, "plugin:event|listen",
                               Json{{"event", event}, {"handler", handler}});
  }
};

}  // namespace app_test
