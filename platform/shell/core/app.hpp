// The desktop web-view application shell: builder, application handle, typed
// shared records, windows, events, command calls, tray icons and plugins.
//
// Threads: the backend's main loop runs every handler (setup hook, command
// handler, window, run and menu events). An AppHandle may be used from any
// thread; calls that touch windows, web views or tray icons from another
// thread are queued on the main loop and report success at once (only the
// blocking dialog waits for its answer). The shell never holds one of its
// locks while it calls a handler, a backend or another lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/shell/context.hpp"
#include "platform/shell/core/types.hpp"

namespace shell {

class Backend;
class AppHandle;
class Window;
class TrayIcon;

namespace detail {
struct AppInner;
struct PendingCall;
// The demangled name of a type ("app::AppState").
std::string demangle(const char* mangled);
template <class T>
std::string type_name() {
  return demangle(typeid(T).name());
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Events

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };

  Kind kind = Kind::ready;
  // exit_requested: the code asked for (none when the system or the last
  // window's end raised it); exit: the code the process ends with.
  std::optional<int> code;

  // exit_requested only: the application keeps running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, unfocused };

  Kind kind = Kind::close_requested;

  // close_requested only: the window is not destroyed.
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// ---------------------------------------------------------------------------
// Command calls

// The answer channel of one call. Move-only; may be moved to and answered
// from any thread; the first answer counts. A responder dropped unanswered
// rejects the call with "command {} ended without an answer".
class Responder {
 public:
  Responder() = default;
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  // The shell and the program reject with a JSON string.
  void reject(Json value);
  // False once answered (or for an empty responder).
  bool pending() const { return call_ != nullptr; }

 private:
  friend struct detail::AppInner;
  explicit Responder(std::shared_ptr<detail::PendingCall> call) : call_(std::move(call)) {}
  void answer(bool ok, Json value);
  std::shared_ptr<detail::PendingCall> call_;
};

struct Invoke;

// ---------------------------------------------------------------------------
// Shared records, windows, tray icons: the application handle

class WeakAppHandle;

class AppHandle {
 public:
  // The record registered for T; ends the process when there is none
  // ("state() called before manage() for {}"). Records live as long as the
  // application.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_or_die(typeid(T), detail::type_name<T>()));
  }
  // Null when no record of type T is registered.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // Registers a record (plugins do in their setup); a second record of one
  // type ends the process ("state for type '{}' is already being managed").
  template <class T>
  void manage(T value) const {
    add_state(
        typeid(T), detail::type_name<T>(),
        std::shared_ptr<void>(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); }));
  }

  // Sends an event to the handlers that pages registered for it: every web
  // view, or only the window or web view labelled `label`. The event name may
  // hold letters, digits, '-', '/', ':' and '_'; other names are an error.
  Result<> emit(std::string_view event, Json payload) const;
  Result<> emit_to(std::string_view label, std::string_view event, Json payload) const;

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  // Raises an exit request with `code` (on the main loop, after the current
  // handler); the run-event handler may prevent it. Otherwise the Exit event
  // runs and the process ends with `code`.
  void exit(int code) const;
  // Ends the application as exit(0) would, without a request that can be
  // prevented, and starts the executable again with the same arguments. In a
  // real run the process ends before this returns; called off the main thread
  // it waits for that.
  void restart() const;
  // Plugins' and the backend's clean-up before the process ends outside the
  // shell's own exit (an installer taking over). Not undone: the process is
  // to end right after. Off the main thread it waits (a few seconds at most)
  // for the tray icons to go.
  void cleanup_before_exit() const;

  // os::user_data_dir joined with the configuration's identifier.
  Result<std::filesystem::path> app_data_dir() const;
  const std::optional<RgbaImage>& default_window_icon() const;
  const PackageIdentity& package_info() const;
  const AppConfig& config() const;
  // The process's command line as recorded at start, program path first.
  const std::vector<std::string>& args() const;

  bool on_main_thread() const;
  // Runs `task` on the main loop: at once when called there, else queued.
  void run_on_main_thread(std::function<void()> task) const;

  // For plugins.
  Backend& backend() const;
  WeakAppHandle downgrade() const;

  bool operator==(const AppHandle& other) const { return inner_ == other.inner_; }

 private:
  friend struct detail::AppInner;
  friend class Builder;
  friend class App;
  friend class WeakAppHandle;
  friend class WindowBuilder;
  friend class TrayIconBuilder;
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  void* state_or_die(std::type_index type, const std::string& name) const;
  void* find_state(std::type_index type) const;
  void add_state(std::type_index type, const std::string& name, std::shared_ptr<void> value) const;

  std::shared_ptr<detail::AppInner> inner_;
};

// Does not keep the application alive (for threads that plugins own).
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  std::optional<AppHandle> lock() const;

 private:
  friend class AppHandle;
  std::weak_ptr<detail::AppInner> inner_;
};

// One call from a page, admitted by the command authority.
struct Invoke {
  std::string command;  // as sent: "vcam_start", "plugin:dialog|message"
  InvokeBody body;
  std::string webview_label;
  std::string window_label;
  std::string page_url;  // the page's address, "local" for the app's own pages
  // The grants that admitted the call (the access entry), owned by the
  // context's authority.
  std::vector<const CommandGrant*> grants;
  AppHandle app;
  Responder responder;

  // The JSON arguments; null for a raw byte payload.
  const Json* json() const { return std::get_if<Json>(&body); }
};

// ---------------------------------------------------------------------------
// Windows

using NewWindowHandler =
    std::function<NewWindowResponse(const url::Url& address, const NewWindowFeatures& features)>;

// A handle of a window (and its web view of the same label); cheap to copy.
// Operations on a window that is gone report an error.
class Window {
 public:
  const std::string& label() const { return label_; }
  const AppHandle& app_handle() const { return app_; }

  Result<> show() const;
  Result<> hide() const;
  Result<> unminimize() const;
  Result<> set_focus() const;

 private:
  friend struct detail::AppInner;
  friend class AppHandle;
  friend class WindowBuilder;
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  AppHandle app_;
  std::string label_;
};

class WindowBuilder {
 public:
  WindowBuilder(AppHandle app, std::string label, WebviewUrl url);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& user_agent(std::string user_agent);
  WindowBuilder& visible(bool visible);
  WindowBuilder& resizable(bool resizable);
  // Without a hook a page's new-window request is denied.
  WindowBuilder& on_new_window(NewWindowHandler handler);
  // Called on the main loop each time the window's web view commits a new
  // document.
  WindowBuilder& on_page_load(std::function<void()> handler);

  // The window exists when this returns (called off the main thread it waits
  // for the main loop). A label already in use is an error.
  Result<Window> build();

 private:
  AppHandle app_;
  struct Spec;
  std::shared_ptr<Spec> spec_;
};

// ---------------------------------------------------------------------------
// Tray icons

using MenuEventHandler = std::function<void(const AppHandle& app, std::string_view item_id)>;

class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  // Any thread: replaces the whole menu (none: no menu).
  Result<> set_menu(std::optional<Menu> menu) const;
  Result<> set_tooltip(std::optional<std::string> tooltip) const;

 private:
  friend struct detail::AppInner;
  friend class AppHandle;
  friend class TrayIconBuilder;
  TrayIcon(AppHandle app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  AppHandle app_;
  std::string id_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id);

  TrayIconBuilder& tooltip(std::string tooltip);
  TrayIconBuilder& icon(RgbaImage icon);
  TrayIconBuilder& menu(Menu menu);
  // Called on the main thread once per picked item.
  TrayIconBuilder& on_menu_event(MenuEventHandler handler);

  // Registers the icon under its id for the life of the application (an id
  // already in use is an error); off the main thread it waits for the loop.
  Result<TrayIcon> build(const AppHandle& app);

 private:
  std::string id_;
  std::optional<std::string> tooltip_;
  std::optional<RgbaImage> icon_;
  std::optional<Menu> menu_;
  MenuEventHandler on_menu_event_;
};

// ---------------------------------------------------------------------------
// Plugins

// A plugin: its records, its "plugin:<name>|<command>" commands, its page
// script. Plugins are set up in registration order when the application is
// built.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // "dialog", "opener", "updater", ...
  virtual std::string name() const = 0;

  // At build, on the main thread. `settings` is the plugin's entry of
  // AppConfig::plugins, or null. An error fails the build.
  virtual Result<> setup(const AppHandle& app, const Json& settings) {
    (void)app;
    (void)settings;
    return {};
  }

  // An admitted call of "plugin:<name>|<command>" (`command` is the part
  // after '|'), on the main thread. False: not a command of this plugin (the
  // shell rejects it with "Command {} not found").
  virtual bool invoke(std::string_view command, Invoke& call) {
    (void)command;
    (void)call;
    return false;
  }

  // Every run event, after the application's own handler.
  virtual void on_run_event(const AppHandle& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }

  // cleanup_before_exit().
  virtual void on_cleanup(const AppHandle& app) { (void)app; }

  // Run in every page after the global web API scripts; empty: none.
  virtual std::string page_script() const { return {}; }
};

// ---------------------------------------------------------------------------
// Builder and application

// Returns true when it handled the call: it answered it, or moved the whole
// call (or its responder) away to answer later. False: the shell rejects the
// call with "Command {} not found".
using InvokeHandler = std::function<bool(Invoke& call)>;
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;
// Runs once on the main thread when the loop is ready; an error ends the
// process with "Failed to setup app: {}".
using SetupHook = std::function<Result<>(const AppHandle& app)>;

class App;

class Builder {
 public:
  // With the backend the executable links (make_default_backend()).
  Builder();
  static Builder new_with_backend(std::shared_ptr<Backend> backend);

  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A second record of one type ends the process
  // ("state for type '{}' is already being managed").
  template <class T>
  Builder& manage(T value) {
    handle().manage<T>(std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  // Every handler sees every window event, in the order added.
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);

  // Attaches the backend, takes the context and sets the plugins up in
  // order. A plugin may end the process here (single instance).
  Result<App> build(AppContext context);

 private:
  explicit Builder(std::shared_ptr<Backend> backend);
  AppHandle handle() const;
  std::shared_ptr<detail::AppInner> inner_;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  // Drops the application's handlers, windows, tray icons and plugins (its
  // records stay while other handles exist).
  ~App();

  const AppHandle& handle() const { return handle_; }

  // Runs the main loop; never returns: the process ends from inside with the
  // exit code.
  [[noreturn]] void run(RunEventHandler on_run_event);
  // The same, returning the exit code instead of ending the process.
  int run_return(RunEventHandler on_run_event);
  // Queues the start (setup hook, then Ready) without running the loop: for
  // a backend that a test drives step by step.
  void start(RunEventHandler on_run_event);

 private:
  friend class Builder;
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle handle_;
};

}  // namespace shell
