// The headless backend: the shell's main loop as a plain task queue, with
// recorded windows, web views, tray icons, menus, dialogs and opened
// addresses. A test acts through it as a page (calls a command, listens to
// events), as the user (closes a window, picks a tray item, answers a dialog)
// and as the system (a second launch).
//
// Two ways to drive the loop:
// - on the test's thread: App::start(...), then run_until_idle() / wait_for();
//   the thread that pumps is the main thread;
// - on a thread of its own: App::run_return(...) on that thread; the test's
//   actions are queued and wait_for() waits for the loop.
// The test's actions may be called from any thread; they take effect on the
// main loop, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/core/backend.hpp"

namespace shell::headless {

struct WindowRecord {
  WindowSpec spec;
  std::string current_url;  // the page's address; "local" for app pages
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool destroyed = false;
  // Counts of the shell's calls, for tests that check an order of effects.
  int show_calls = 0;
  int hide_calls = 0;
  int unminimize_calls = 0;
  int focus_calls = 0;
};

struct TrayRecord {
  TraySpec spec;  // spec.menu is the current menu
  int menu_replacements = 0;
  bool removed = false;
};

struct DialogRecord {
  std::uint64_t id = 0;
  MessageDialog dialog;
  std::optional<bool> answer;  // set once answered
};

struct DeliveredEvent {
  std::string webview_label;
  EventDelivery delivery;
};

// A page's call in flight; the answer arrives on the main loop.
class PageCall {
 public:
  bool done() const;
  // Valid once done(): resolved (true) or rejected.
  bool ok() const;
  Json value() const;

 private:
  friend class Backend;
  struct State;
  std::shared_ptr<State> state_;
};

class Backend : public shell::Backend, public std::enable_shared_from_this<Backend> {
 public:
  static std::shared_ptr<Backend> create();
  // The backend most recently made by make_default_backend() in this process
  // (what a Builder() without arguments uses in tests); null when none.
  static std::shared_ptr<Backend> last_default();
  ~Backend() override;

  // --- the loop, driven by the test
  // Runs queued tasks on the calling thread until none is left (tasks queued
  // meanwhile included); returns how many ran. Nothing runs after the exit.
  std::size_t run_until_idle();
  // Runs (or, when the loop runs on another thread, waits for) tasks until
  // `done` holds; false when it does not hold within `limit` (a safety net
  // against hangs, not a measurement).
  bool wait_for(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit code once the application ended its loop.
  std::optional<int> exit_code() const;
  // True after the loop ended through a restart.
  bool restarted() const;

  // --- as a page
  // Calls `command` from the web view `label` with its current address.
  PageCall invoke(std::string_view label, std::string_view command,
                  InvokeBody body = Json::object());
  // The same from an explicit address (`local`: an app page).
  PageCall invoke_from(std::string_view label, std::string_view page_url, bool local,
                       std::string_view command, InvokeBody body = Json::object());
  // "plugin:event|listen" for `event` with a fresh handler id; returns the
  // id (the call's answer tells whether it was admitted).
  std::uint64_t listen(std::string_view label, std::string_view event, PageCall* call = nullptr);
  void unlisten(std::string_view label, std::string_view event, std::uint64_t handler,
                PageCall* call = nullptr);
  // The web view loads another document (its listeners go).
  void navigate(std::string_view label, std::string_view address, bool local = false);
  // A page of the web view asks for a new window; the shell's answer.
  NewWindowResponse request_new_window(std::string_view label, std::string_view address);
  // Events delivered to a web view (all when empty), in order.
  std::vector<DeliveredEvent> events(std::string_view label = {}) const;
  // Payloads of `event` that reached handler `handler` of web view `label`.
  std::vector<Json> received(std::string_view label, std::string_view event,
                             std::uint64_t handler) const;

  // --- as the user
  // A close request (the window's close button).
  void close_window(std::string_view label);
  void minimize_window(std::string_view label);
  void click_tray_item(std::string_view tray_id, std::string_view item_id);
  // Answers an open dialog; false when there is no such open dialog.
  bool answer_dialog(std::uint64_t id, bool confirmed);
  // Answers the oldest open dialog.
  bool answer_next_dialog(bool confirmed);

  // --- as the system
  // Another launch of the program: hands `args` and `cwd` to the running
  // instance over the single-instance socket, like a second process would.
  // True when the running instance took them.
  bool second_launch(const std::vector<std::string>& args, const std::string& cwd);
  // A session end or terminate signal.
  void system_exit_request();

  // --- records
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<WindowRecord> windows() const;
  std::optional<TrayRecord> tray(std::string_view id) const;
  std::vector<DialogRecord> dialogs() const;
  std::vector<DialogRecord> open_dialogs() const;
  std::vector<std::string> opened_urls() const;

  // --- shell::Backend
  Result<> attach(std::shared_ptr<BackendEvents> events,
                  std::shared_ptr<const AppContext> context) override;
  int run() override;
  void quit(int exit_code) override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<> create_window(const WindowSpec& spec) override;
  Result<> show_window(std::string_view label) override;
  Result<> hide_window(std::string_view label) override;
  Result<> unminimize_window(std::string_view label) override;
  Result<> focus_window(std::string_view label) override;
  Result<> destroy_window(std::string_view label) override;
  Result<> deliver_event(std::string_view webview_label, const EventDelivery& delivery) override;
  Result<> create_tray(const TraySpec& spec) override;
  Result<> set_tray_menu(std::string_view tray_id, const std::optional<Menu>& menu) override;
  Result<> set_tray_tooltip(std::string_view tray_id,
                            const std::optional<std::string>& tooltip) override;
  Result<> remove_tray(std::string_view tray_id) override;
  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(bool)> on_answer) override;
  Result<> open_url(const std::string& address) override;
  std::string instance_tag() const override;
  Result<> relaunch(const std::vector<std::string>& args) override;  // recorded, nothing started

  // Makes open_url fail with `error` from now on (none: succeed again).
  void fail_open_url(std::optional<std::string> error);

 private:
  Backend();
  PageCall invoke_with(std::string_view label, std::optional<std::string> page_url, bool local,
                       std::string_view command, InvokeBody body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::headless
