// The interface between the shell's core and a backend (GTK + WebKitGTK, or
// the headless backend of the tests). Program code never includes this header.
//
// Threads. The backend owns the main loop; the core calls every operation of
// Backend on the main thread, except post(), on_main_thread(), open_url() and
// instance_tag(), which any thread may call. The backend calls every
// operation of BackendEvents on the main thread, from inside its loop.
//
// Ownership. One backend per application. attach() hands it the events sink
// and the context; the backend keeps both as long as it likes. The sink
// forwards to the application while it exists and does nothing afterwards,
// so a backend that outlives its application (a test's headless backend)
// stays safe to use.
//
// Labels. Every window holds exactly one web view with the same label.
//
// Page protocol (what the backend provides to pages, through the scripts the
// core hands over with each window): a call carries a command name, a JSON
// value or raw bytes, and gets one answer; events are delivered to handler ids
// that the page registered with "plugin:event|listen" {"event": name,
// "handler": id} and dropped with "plugin:event|unlisten" {"event": name,
// "eventId": id}. The wire form between page and backend is the backend's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/context.hpp"
#include "platform/shell/core/types.hpp"

namespace shell {

// Everything the backend needs to create a window and its web view.
struct WindowSpec {
  std::string label;
  WebviewUrl url = WebviewUrl::app("/index.html");
  std::string title;
  std::optional<Size> inner_size;      // none: the backend's default
  std::optional<Size> min_inner_size;  // none: no minimum
  std::optional<std::string> user_agent;
  bool visible = true;
  bool resizable = true;
  std::optional<RgbaImage> icon;  // the default window icon, when the context has one
  // Run in this order at document start in the top frame of every page the
  // web view loads: the global web API scripts, then the plugins' scripts.
  std::vector<std::string> init_scripts;
};

struct TraySpec {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<RgbaImage> icon;
  std::optional<Menu> menu;
};

// One call from a page, as the backend received it.
struct IpcMessage {
  std::string command;
  InvokeBody body;
  std::string webview_label;
  std::string window_label;
  // The page's current address when the call was made; ignored when local.
  std::string page_url;
  // True for pages served from the application's own assets (its scheme).
  bool local = false;
  // True when the call came from a document other than the one the web view
  // committed last (say, the old page while a navigation is pending): the
  // call is refused like one from a page outside the policy.
  bool stale_document = false;
};

// JSON arguments nested deeper than this are rejected before dispatch, by
// every backend alike.
inline constexpr std::size_t MAX_ARGUMENT_DEPTH = 256;

// The one answer to an IpcMessage: resolve with `value`, or reject with it
// (the core always rejects with a JSON string).
struct IpcAnswer {
  bool ok = false;
  Json value;
};

// Called by the core exactly once per message, on the main thread. The core
// may drop it unanswered only when the application goes away.
using IpcReply = std::function<void(IpcAnswer)>;

// An event for the handlers that one web view registered.
struct EventDelivery {
  std::string event;
  std::uint64_t event_id = 0;           // increases with every emission
  std::vector<std::uint64_t> handlers;  // the page's handler ids, in registration order
  Json payload;
};

// What the backend reports to the core (implemented by the core).
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;

  // A page called a command; `reply` answers it.
  virtual void ipc_message(IpcMessage message, IpcReply reply) = 0;

  // The user asked to close the window. True: the close may proceed and the
  // backend destroys the window (then reports window_destroyed); false: the
  // window stays as it is.
  virtual bool window_close_requested(std::string_view window_label) = 0;
  virtual void window_destroyed(std::string_view window_label) = 0;
  virtual void window_focus_changed(std::string_view window_label, bool focused) = 0;

  // The web view started to load a new document: the handlers of the old one
  // are gone.
  virtual void page_load_started(std::string_view webview_label, std::string_view url) = 0;

  // A page asked for a new window (window.open, a link with target=_blank).
  // allow: the backend opens it in the way it would without the shell; deny:
  // no window.
  virtual NewWindowResponse new_window_requested(std::string_view webview_label,
                                                 const url::Url& address,
                                                 const NewWindowFeatures& features) = 0;

  // The user picked a menu item of a tray icon's menu.
  virtual void tray_menu_item_clicked(std::string_view tray_id, std::string_view item_id) = 0;

  // The system asked the application to end (session end, terminate signal).
  // The core raises a preventable exit request.
  virtual void exit_requested_by_system() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Before anything else, on the main thread, when the application is built.
  // An error fails the build (for example: no display).
  // The context's `assets` are the pages of the application's own scheme.
  virtual Result<> attach(std::shared_ptr<BackendEvents> events,
                          std::shared_ptr<const AppContext> context) = 0;

  // --- main loop
  // Runs the loop on the calling thread (which becomes the main thread) until
  // quit(); returns the code given to quit().
  virtual int run() = 0;
  // Ends the loop; run() returns `exit_code` once the current task is done.
  virtual void quit(int exit_code) = 0;
  // Queues `task` on the main loop, in order; any thread. After quit() tasks
  // may be dropped.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // --- windows (each one holds one web view with the same label)
  // The window exists when this returns; visible when spec.visible.
  virtual Result<> create_window(const WindowSpec& spec) = 0;
  virtual Result<> show_window(std::string_view label) = 0;
  virtual Result<> hide_window(std::string_view label) = 0;
  virtual Result<> unminimize_window(std::string_view label) = 0;
  virtual Result<> focus_window(std::string_view label) = 0;
  // Destroys it without asking (the core already let the close proceed);
  // then window_destroyed is reported.
  virtual Result<> destroy_window(std::string_view label) = 0;

  // --- web views
  // Delivers one event to the named handlers of a web view's current page.
  virtual Result<> deliver_event(std::string_view webview_label, const EventDelivery& delivery) = 0;

  // --- tray icons
  virtual Result<> create_tray(const TraySpec& spec) = 0;
  // Replaces the whole menu (none: no menu).
  virtual Result<> set_tray_menu(std::string_view tray_id, const std::optional<Menu>& menu) = 0;
  virtual Result<> set_tray_tooltip(std::string_view tray_id,
                                    const std::optional<std::string>& tooltip) = 0;
  virtual Result<> remove_tray(std::string_view tray_id) = 0;

  // --- dialogs
  // Shows a modal message dialog without blocking; `on_answer` is called
  // once on the main thread: true only when the first (confirming) button
  // was chosen; false for the other button, a closed dialog, or a dialog
  // that could not be shown.
  virtual void show_message_dialog(const MessageDialog& dialog,
                                   std::function<void(bool)> on_answer) = 0;

  // --- system (any thread)
  // Opens `address` with the system's default handler; no shell in between.
  virtual Result<> open_url(const std::string& address) = 0;

  // Starts the program again (args: program path first) just before the loop
  // ends for a restart; the default starts the running executable with
  // os::shell_execute.
  virtual Result<> relaunch(const std::vector<std::string>& args);

  // Distinguishes this backend's process-wide names (single-instance socket)
  // from other instances in the same user session: empty for a real run,
  // unique per backend object in tests.
  virtual std::string instance_tag() const { return {}; }
};

// The backend that Builder's default constructor uses: defined by the backend
// library the executable links (platform_shell_gtk for the program,
// platform_shell_headless for tests; the headless definition is weak, so the
// real one wins where both are linked).
std::shared_ptr<Backend> make_default_backend();

// Opens `address` with xdg-open found on PATH (posix_spawnp, no shell);
// the child is reaped in the background. For backends.
Result<> system_open_url(const std::string& address);

}  // namespace shell
