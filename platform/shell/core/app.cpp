/*
 * Runs the application. Builder collects plugins, handlers and hooks into a shared AppInner; build
 * attaches the backend, sets up the plugins and creates the configured windows; App then starts
 * the main loop. The backend's reports reach AppInner through EventsProxy, which holds only a weak
 * reference, so reports that arrive after the application is gone get fixed default answers. A
 * page call passes ACL admission and an argument-depth check, then goes to the event plugin, a
 * named plugin or the app's invoke handler, and is answered through a Responder. AppInner's mutex
 * guards the registries. Handlers are copied out under the lock and called after it is released.
 * Window, tray and exit work runs on the main thread through the backend.
 */
#include "platform/shell/core/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/log/log.hpp"
#include "platform/os/os.hpp"
#include "platform/shell/core/backend.hpp"

namespace shell {

namespace detail {

std::vector<std::string> current_process_args();  // system.cpp

namespace {

constexpr std::string_view kLogTarget = "shell";
// How long the clean-up before an installer takes over waits for the main loop.
constexpr std::chrono::seconds kCleanupWait{5};

// A managed state value. shared_ptr<void> keeps the deleter it was created with, so the stored
// object is destroyed as its own type.
struct Record {
  std::string name;
  std::shared_ptr<void> value;
};

// Hooks of one window. page_load_started and new_window_requested look entries up by web view
// label, so those hooks fire only for a web view whose label equals a window label.
struct WindowEntry {
  NewWindowHandler on_new_window;
  std::function<void()> on_page_load;
};

struct TrayEntry {
  MenuEventHandler on_menu_event;
};

// One registration made by "plugin:event|listen": web view label, event name and the page-side
// handler id.
struct Listener {
  std::string webview;
  std::string event;
  std::uint64_t handler = 0;
};

// Characters are taken as unsigned char before std::isalnum, which is undefined for negative
// values. "app:ready-2" passes; "a b" fails on the space, and an empty name fails too.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<> check_event_name(std::string_view name) {
  if (valid_event_name(name))
    return {};
  return std::unexpected(Error(
      fmt::format("invalid event name \"{}\": use letters, digits, '-', '/', ':' and '_'", name)));
}

// Walks the value with a stack of its own: the value may be nested far
// deeper than the thread's stack would hold in recursion.
bool nested_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured())
      continue;
    if (depth > limit)
      return true;
    for (const Json& child : *node)
      pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace

// One call from a page until it is answered.
struct PendingCall {
  std::weak_ptr<AppInner> app;
  std::shared_ptr<Backend> backend;
  std::string command;
  IpcReply reply;
};

// Must be owned by a shared_ptr (Builder uses make_shared), since handle() and the posted tasks
// rely on shared_from_this and weak_from_this.
struct AppInner : std::enable_shared_from_this<AppInner> {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const AppContext> context;  // set once by build
  std::vector<std::string> args;

  // Guards everything below; held only to copy or replace, never across a
  // call out of the shell.
  std::mutex mutex;
  std::unordered_map<std::type_index, Record> states;
  std::vector<std::shared_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  std::vector<WindowEventHandler> window_handlers;
  SetupHook setup_hook;
  RunEventHandler run_handler;
  std::map<std::string, WindowEntry, std::less<>> windows;
  std::map<std::string, TrayEntry, std::less<>> trays;
  std::vector<Listener> listeners;
  // Incremented under the lock once per emit whose name is valid, including emits that reach no
  // listener.
  std::uint64_t next_event_id = 1;
  // Set once by finish_exit or teardown; later exit requests return at once.
  bool exiting = false;
  bool ended = false;  // the loop was told to end
  // Waited on by restart() off the main thread until ended becomes true.
  std::condition_variable ended_cv;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  const AppContext& ctx() const {
    // Every use of configuration, assets or authority goes through here, so using the application
    // before build is fatal instead of a null dereference.
    if (!context)
      os::fatal("the application is used before it was built");
    return *context;
  }

  // Returns a copy so that plugin hooks are called without the mutex, which they may need
  // themselves through AppHandle.
  std::vector<std::shared_ptr<Plugin>> plugin_list() {
    std::lock_guard lock(mutex);
    return plugins;
  }

  // --- main-loop helpers

  void on_main(std::function<void()> task) {
    // On the main thread the task runs at once, so the caller sees its effect before this returns;
    // elsewhere it only runs once the loop takes it.
    if (backend->on_main_thread()) {
      task();
    } else {
      backend->post(std::move(task));
    }
  }

  // Runs `op` on the main loop: at once (with its result) on the main thread,
  // else queued, reporting success.
  Result<> on_main_result(std::function<Result<>()> op) {
    if (backend->on_main_thread())
      return op();
    // Off the main thread the error of op is dropped, since nobody waits for it.
    backend->post([op = std::move(op)] { (void)op(); });
    return {};
  }

  // Runs `op` on the main loop and waits for its result.
  template <class R>
  R on_main_wait(std::function<R()> op) {
    // On the main thread op runs directly, because waiting for a posted task there would block the
    // loop that has to run it.
    if (backend->on_main_thread())
      return op();
    // The promise sits in a shared_ptr because std::function needs a copyable callable and
    // std::promise can only be moved.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    backend->post([op = std::move(op), promise] { promise->set_value(op()); });
    return future.get();
  }

  // --- run events

  void dispatch_run_event(RunEvent& event) {
    // The app's handler sees the event first, then each plugin in registration order. All of them
    // share one event object, so any of them can prevent an exit.
    RunEventHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = run_handler;
    }
    if (handler)
      handler(handle(), event);
    for (auto& plugin : plugin_list())
      plugin->on_run_event(handle(), event);
  }

  void start_up() {
    SetupHook hook;
    {
      std::lock_guard lock(mutex);
      // The hook is moved out and cleared under the lock, so it runs at most once even when
      // start_up is reached again.
      hook = std::move(setup_hook);
      setup_hook = nullptr;
    }
    if (hook) {
      auto result = hook(handle());
      // A failing setup hook is fatal, so the ready event is only dispatched after a successful
      // setup.
      if (!result)
        os::fatal(fmt::format("Failed to setup app: {}", result.error().message));
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    dispatch_run_event(ready);
  }

  // Main thread.
  void request_exit(std::optional<int> code) {
    {
      std::lock_guard lock(mutex);
      if (exiting)
        return;
    }
    RunEvent request;
    request.kind = RunEvent::Kind::exit_requested;
    request.code = code;
    dispatch_run_event(request);
    // A handler that prevents the exit leaves the application running with exiting still false, so
    // a later request is dispatched again.
    if (request.exit_prevented())
      return;
    finish_exit(code.value_or(0), false);
  }

  // Main thread.
  void finish_exit(int code, bool restart) {
    {
      // The test and the flag are set in one locked step, so only the first finish_exit (or a
      // prior teardown) passes.
      std::lock_guard lock(mutex);
      if (exiting)
        return;
      exiting = true;
    }
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::exit;
    exit_event.code = code;
    dispatch_run_event(exit_event);
    for (auto& plugin : plugin_list())
      plugin->on_cleanup(handle());
    if (restart) {
      // A failed relaunch is only logged; the current process still ends with code.
      if (auto started = backend->relaunch(args); !started) {
        logging::error(kLogTarget, "restart failed: {}", started.error().message);
      }
    }
    {
      // ended is set before quit so that a restart() waiting on another thread is released even if
      // quit does not return.
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
    backend->quit(code);
  }

  // --- calls from pages

  void ipc_message(IpcMessage message, IpcReply reply) {
    // The Responder is created before any check, so every way out of this method answers the page
    // once.
    auto pending = std::make_shared<PendingCall>();
    pending->app = weak_from_this();
    pending->backend = backend;
    pending->command = message.command;
    pending->reply = std::move(reply);
    Responder responder(pending);

    // A call from a document the web view has already left is refused with the ACL text before any
    // lookup.
    if (message.stale_document) {
      responder.reject(Json(acl_refusal(message.command)));
      return;
    }
    const CallOrigin origin = message.local
                                  ? CallOrigin::local()
                                  : CallOrigin::remote(std::string_view(message.page_url));
    auto admitted =
        ctx().authority.admit(message.command, message.window_label, message.webview_label, origin);
    if (!admitted) {
      responder.reject(Json(admitted.error()));
      return;
    }
    // Only JSON bodies are checked for depth; other body kinds pass straight on.
    if (const Json* arguments = std::get_if<Json>(&message.body);
        arguments && nested_deeper_than(*arguments, MAX_ARGUMENT_DEPTH)) {
      responder.reject(Json(fmt::format("invalid args for command {}: nested deeper than {} levels",
                                        message.command, MAX_ARGUMENT_DEPTH)));
      return;
    }

    Invoke call{
        .command = std::move(message.command),
        .body = std::move(message.body),
        .webview_label = std::move(message.webview_label),
        .window_label = std::move(message.window_label),
        .page_url = message.local ? std::string("local") : std::move(message.page_url),
        .grants = std::move(*admitted),
        .app = handle(),
        .responder = std::move(responder),
    };

    bool handled = false;
    constexpr std::string_view kPluginPrefix = "plugin:";
    // "plugin:event|listen" goes to event_plugin with "listen", and "plugin:dialog|open" goes to
    // the plugin whose name() is "dialog" with "open". A plugin command without '|' reaches no
    // handler and is answered as not found.
    if (call.command.starts_with(kPluginPrefix)) {
      const std::string_view rest = std::string_view(call.command).substr(kPluginPrefix.size());
      const std::size_t bar = rest.find('|');
      if (bar != std::string_view::npos) {
        const std::string plugin_name(rest.substr(0, bar));
        const std::string command(rest.substr(bar + 1));
        if (plugin_name == "event") {
          handled = event_plugin(command, call);
        } else {
          for (auto& plugin : plugin_list()) {
            if (plugin->name() == plugin_name) {
              handled = plugin->invoke(command, call);
              break;
            }
          }
        }
      }
    } else {
      InvokeHandler handler;
      {
        std::lock_guard lock(mutex);
        handler = invoke_handler;
      }
      if (handler)
        handled = handler(call);
    }
    // A handler that answered but returned false gets no second answer. A responder still left in
    // call when call is destroyed here answers that the command ended without an answer.
    if (!handled && call.responder.pending())
      call.responder.reject(Json(not_found(call.command)));
  }

  // The event plugin: "listen" {"event", "handler"} and "unlisten"
  // {"event", "eventId"} for the calling web view's current page.
  bool event_plugin(std::string_view command, Invoke& call) {
    const bool listen = command == "listen";
    if (!listen && command != "unlisten")
      return false;
    const char* id_key = listen ? "handler" : "eventId";
    const Json* given = call.json();
    auto bad = [&](std::string_view why) {
      call.responder.reject(
          Json(fmt::format("invalid args for command {}: {}", call.command, why)));
      return true;
    };
    if (!given || !given->is_object())
      return bad("expected an object");
    auto event = given->find("event");
    if (event == given->end() || !event->is_string())
      return bad("`event` must be a string");
    // Fetching the text again through check_event_name only builds the same message that emit
    // reports.
    const std::string name = event->get<std::string>();
    if (!valid_event_name(name))
      return bad(check_event_name(name).error().message);
    auto id = given->find(id_key);
    if (id == given->end() || !id->is_number_unsigned())
      return bad(fmt::format("`{}` must be an unsigned integer", id_key));
    // unlisten reads "eventId" but compares it with the stored handler id, so it must carry the
    // number listen resolved with.
    const auto handler = id->get<std::uint64_t>();
    {
      std::lock_guard lock(mutex);
      auto same = [&](const Listener& l) {
        return l.webview == call.webview_label && l.event == name && l.handler == handler;
      };
      // Removing an equal entry first means listening twice with the same web view, event and
      // handler leaves a single registration.
      std::erase_if(listeners, same);
      if (listen)
        listeners.push_back(Listener{call.webview_label, name, handler});
    }
    // unlisten resolves with null even when nothing was removed.
    call.responder.resolve(listen ? Json(handler) : Json(nullptr));
    return true;
  }

  Result<> emit(std::optional<std::string_view> target, std::string_view event, Json payload) {
    if (auto checked = check_event_name(event); !checked)
      return checked;
    // Listeners (main, "a", 1), (main, "a", 2) and (side, "a", 3) give main: [1, 2] and side: [3],
    // so each web view gets one delivery carrying one event id. A target keeps only the web view
    // with exactly that label.
    std::map<std::string, std::vector<std::uint64_t>> per_webview;
    std::uint64_t event_id = 0;
    {
      std::lock_guard lock(mutex);
      event_id = next_event_id++;
      for (const auto& l : listeners) {
        if (l.event != event)
          continue;
        if (target && l.webview != *target)
          continue;
        per_webview[l.webview].push_back(l.handler);
      }
    }
    // With no listener nothing is posted; the event id is still used up.
    if (per_webview.empty())
      return {};
    // The payload is shared rather than copied, because the posted lambda and each delivery all
    // read it.
    auto shared_payload = std::make_shared<const Json>(std::move(payload));
    std::string name(event);
    on_main([self = shared_from_this(), per_webview = std::move(per_webview), shared_payload, name,
             event_id] {
      for (const auto& [webview, handlers] : per_webview) {
        EventDelivery delivery{name, event_id, handlers, *shared_payload};
        (void)self->backend->deliver_event(webview, delivery);
      }
    });
    return {};
  }

  // --- backend reports (main thread)

  bool window_close_requested(std::string_view label) {
    {
      std::lock_guard lock(mutex);
      // A label the shell does not know may always close.
      if (!windows.contains(label))
        return true;
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::close_requested;
    dispatch_window_event(std::string(label), event);
    return !event.close_prevented();
  }

  void dispatch_window_event(std::string label, WindowEvent& event) {
    // Handlers are copied under the lock and called without it, so a handler may register further
    // handlers or query windows.
    std::vector<WindowEventHandler> handlers;
    {
      std::lock_guard lock(mutex);
      handlers = window_handlers;
    }
    const Window window(handle(), std::move(label));
    for (auto& h : handlers)
      h(window, event);
  }

  void window_destroyed(std::string_view label) {
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(label);
      // An unknown or already removed label dispatches nothing, so a repeated report produces one
      // destroyed event.
      if (it == windows.end())
        return;
      windows.erase(it);
      // Listeners of the web view with the same label are dropped together with the window, before
      // the handlers see the destroyed event.
      std::erase_if(listeners, [&](const Listener& l) { return l.webview == label; });
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    dispatch_window_event(std::string(label), event);
  }

  void window_focus_changed(std::string_view label, bool focused) {
    {
      std::lock_guard lock(mutex);
      if (!windows.contains(label))
        return;
    }
    WindowEvent event;
    event.kind = focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused;
    dispatch_window_event(std::string(label), event);
  }

  void page_load_started(std::string_view webview) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      // A new page load drops the old page's listeners, which makes every listen registration last
      // only for the current page.
      std::erase_if(listeners, [&](const Listener& l) { return l.webview == webview; });
      if (auto it = windows.find(webview); it != windows.end())
        hook = it->second.on_page_load;
    }
    if (hook)
      hook();
  }

  NewWindowResponse new_window_requested(std::string_view webview, const url::Url& address,
                                         const NewWindowFeatures& features) {
    NewWindowHandler hook;
    {
      std::lock_guard lock(mutex);
      auto it = windows.find(webview);
      if (it != windows.end())
        hook = it->second.on_new_window;
    }
    // Without a hook, every request for a new window is denied.
    if (!hook)
      return NewWindowResponse::deny;
    return hook(address, features);
  }

  void tray_menu_item_clicked(std::string_view tray_id, std::string_view item_id) {
    MenuEventHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = trays.find(tray_id);
      if (it == trays.end())
        return;
      handler = it->second.on_menu_event;
    }
    if (handler)
      handler(handle(), item_id);
  }

  // --- teardown of an App that is dropped (tests)

  void teardown() {
    std::vector<std::shared_ptr<Plugin>> old_plugins;
    InvokeHandler old_invoke;
    std::vector<WindowEventHandler> old_window_handlers;
    SetupHook old_setup;
    RunEventHandler old_run;
    std::map<std::string, WindowEntry, std::less<>> old_windows;
    std::map<std::string, TrayEntry, std::less<>> old_trays;
    {
      std::lock_guard lock(mutex);
      old_plugins.swap(plugins);
      old_invoke.swap(invoke_handler);
      old_window_handlers.swap(window_handlers);
      old_setup.swap(setup_hook);
      old_run.swap(run_handler);
      old_windows.swap(windows);
      old_trays.swap(trays);
      listeners.clear();
      // Both flags are set so that later exits are ignored and a restart() still waiting is woken
      // by the notify below.
      exiting = true;
      ended = true;
    }
    ended_cv.notify_all();
  }
};

namespace {

// Forwards the backend's reports while the application exists.
class EventsProxy final : public BackendEvents {
 public:
  explicit EventsProxy(std::weak_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  void ipc_message(IpcMessage message, IpcReply reply) override {
    if (auto app = inner_.lock()) {
      app->ipc_message(std::move(message), std::move(reply));
    } else if (reply) {
      reply(IpcAnswer{false, Json("the application has ended")});
    }
  }
  bool window_close_requested(std::string_view label) override {
    auto app = inner_.lock();
    return app ? app->window_close_requested(label) : true;
  }
  void window_destroyed(std::string_view label) override {
    if (auto app = inner_.lock())
      app->window_destroyed(label);
  }
  void window_focus_changed(std::string_view label, bool focused) override {
    if (auto app = inner_.lock())
      app->window_focus_changed(label, focused);
  }
  void page_load_started(std::string_view webview, std::string_view) override {
    if (auto app = inner_.lock())
      app->page_load_started(webview);
  }
  NewWindowResponse new_window_requested(std::string_view webview, const url::Url& address,
                                         const NewWindowFeatures& features) override {
    auto app = inner_.lock();
    return app ? app->new_window_requested(webview, address, features) : NewWindowResponse::deny;
  }
  void tray_menu_item_clicked(std::string_view tray_id, std::string_view item_id) override {
    if (auto app = inner_.lock())
      app->tray_menu_item_clicked(tray_id, item_id);
  }
  void exit_requested_by_system() override {
    if (auto app = inner_.lock())
      app->request_exit(std::nullopt);
  }

 private:
  std::weak_ptr<AppInner> inner_;
};

}  // namespace
}  // namespace detail

using detail::AppInner;

// ---------------------------------------------------------------------------
// Responder

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Assigning over a call that is still pending first answers it with an error, so no page waits
    // for ever.
    if (pending())
      answer(false, Json(fmt::format("command {} ended without an answer", call_->command)));
    call_ = std::move(other.call_);
  }
  return *this;
}

Responder::~Responder() {
  if (pending())
    answer(false, Json(fmt::format("command {} ended without an answer", call_->command)));
}

void Responder::resolve(Json value) {
  answer(true, std::move(value));
}
void Responder::reject(Json value) {
  answer(false, std::move(value));
}

// call_ is moved out first, so a second resolve or reject finds nothing and does nothing; the
// reply runs on the main thread, posted when needed.
void Responder::answer(bool ok, Json value) {
  auto call = std::move(call_);
  if (!call || !call->reply)
    return;
  auto reply = std::move(call->reply);
  call->reply = nullptr;
  IpcAnswer answer{ok, std::move(value)};
  if (call->backend->on_main_thread()) {
    reply(std::move(answer));
  } else {
    call->backend->post([reply = std::move(reply), answer = std::move(answer)]() mutable {
      reply(std::move(answer));
    });
  }
}

// ---------------------------------------------------------------------------
// AppHandle

void* AppHandle::state_or_die(std::type_index type, const std::string& name) const {
  // Only a type registered through add_state is found; the name is used only for the fatal
  // message.
  void* found = find_state(type);
  if (!found)
    os::fatal(fmt::format("state() called before manage() for {}", name));
  return found;
}

void* AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second.value.get();
}

void AppHandle::add_state(std::type_index type, const std::string& name,
                          std::shared_ptr<void> value) const {
  bool duplicate = false;
  {
    std::lock_guard lock(inner_->mutex);
    // try_emplace keeps the first value for a type; the fatal error for a duplicate is raised
    // after the lock is released.
    duplicate = !inner_->states.try_emplace(type, detail::Record{name, std::move(value)}).second;
  }
  if (duplicate)
    os::fatal(fmt::format("state for type '{}' is already being managed", name));
}

Result<> AppHandle::emit(std::string_view event, Json payload) const {
  return inner_->emit(std::nullopt, event, std::move(payload));
}

Result<> AppHandle::emit_to(std::string_view label, std::string_view event, Json payload) const {
  return inner_->emit(label, event, std::move(payload));
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  std::lock_guard lock(inner_->mutex);
  // A Window holds only the handle and the label, so each of its operations looks the window up
  // again.
  if (!inner_->windows.contains(label))
    return std::nullopt;
  return Window(*this, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(inner_->mutex);
  for (const auto& [label, entry] : inner_->windows)
    out.push_back(Window(*this, label));
  return out;
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->trays.contains(id))
    return std::nullopt;
  return TrayIcon(*this, std::string(id));
}

void AppHandle::exit(int code) const {
  // Always posted, even on the main thread, so request_exit runs from the loop later; a weak
  // pointer lets a dropped application ignore it.
  inner_->backend->post([weak = std::weak_ptr<AppInner>(inner_), code] {
    if (auto app = weak.lock())
      app->request_exit(code);
  });
}

void AppHandle::restart() const {
  if (inner_->backend->on_main_thread()) {
    // On the main thread the exit finishes here, without a request event that could prevent it.
    inner_->finish_exit(0, true);
    return;
  }
  inner_->backend->post([weak = std::weak_ptr<AppInner>(inner_)] {
    if (auto app = weak.lock())
      app->finish_exit(0, true);
  });
  std::unique_lock lock(inner_->mutex);
  // Blocks until finish_exit or teardown sets ended on the main thread.
  inner_->ended_cv.wait(lock, [&] { return inner_->ended; });
}

void AppHandle::cleanup_before_exit() const {
  // Plugin clean-up runs on the calling thread; only the tray removal needs the main loop.
  for (auto& plugin : inner_->plugin_list())
    plugin->on_cleanup(*this);
  std::vector<std::string> tray_ids;
  {
    std::lock_guard lock(inner_->mutex);
    for (const auto& [id, entry] : inner_->trays)
      tray_ids.push_back(id);
  }
  auto remove = [backend = inner_->backend, tray_ids] {
    for (const auto& id : tray_ids)
      (void)backend->remove_tray(id);
  };
  if (inner_->backend->on_main_thread()) {
    remove();
    return;
  }
  // The process ends right after this: wait until the main loop has taken the
  // icons down, but not for ever (a loop that no longer runs never will).
  auto removed = std::make_shared<std::promise<void>>();
  auto done = removed->get_future();
  inner_->backend->post([remove, removed] {
    remove();
    removed->set_value();
  });
  // After 5 seconds the wait gives up whether or not the icons are gone.
  done.wait_for(detail::kCleanupWait);
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  // The directory is named by the configured identifier.
  auto dir = os::user_data_dir(inner_->ctx().config.identifier);
  if (!dir)
    return std::unexpected(Error(dir.error()));
  return *dir;
}

const std::optional<RgbaImage>& AppHandle::default_window_icon() const {
  return inner_->ctx().default_window_icon;
}
const PackageIdentity& AppHandle::package_info() const {
  return inner_->ctx().package;
}
const AppConfig& AppHandle::config() const {
  return inner_->ctx().config;
}
const std::vector<std::string>& AppHandle::args() const {
  return inner_->args;
}

bool AppHandle::on_main_thread() const {
  return inner_->backend->on_main_thread();
}

void AppHandle::run_on_main_thread(std::function<void()> task) const {
  inner_->on_main(std::move(task));
}

Backend& AppHandle::backend() const {
  return *inner_->backend;
}

WeakAppHandle AppHandle::downgrade() const {
  WeakAppHandle weak;
  weak.inner_ = inner_;
  return weak;
}

std::optional<AppHandle> WeakAppHandle::lock() const {
  auto inner = inner_.lock();
  if (!inner)
    return std::nullopt;
  return AppHandle(std::move(inner));
}

// ---------------------------------------------------------------------------
// Windows

namespace {

Result<> window_op(const AppHandle& app, const std::string& label,
                   Result<> (Backend::*op)(std::string_view)) {
  auto& backend = app.backend();
  if (!backend.on_main_thread()) {
    // Off the main thread the operation is queued and success is reported at once. The window is
    // looked up again on the main thread, and a window that has gone by then is skipped without an
    // error.
    app.run_on_main_thread([app, label, op] {
      if (app.window(label))
        (void)(app.backend().*op)(label);
    });
    return {};
  }
  if (!app.window(label))
    return std::unexpected(Error(fmt::format("window {} not found", label)));
  return (backend.*op)(label);
}

}  // namespace

Result<> Window::show() const {
  return window_op(app_, label_, &Backend::show_window);
}
Result<> Window::hide() const {
  return window_op(app_, label_, &Backend::hide_window);
}
Result<> Window::unminimize() const {
  return window_op(app_, label_, &Backend::unminimize_window);
}
Result<> Window::set_focus() const {
  return window_op(app_, label_, &Backend::focus_window);
}

struct WindowBuilder::Spec {
  WindowSpec window;
  NewWindowHandler on_new_window;
  std::function<void()> on_page_load;
};

// The spec sits behind a shared_ptr so that build's main-thread task can take it without copying
// the builder.
WindowBuilder::WindowBuilder(AppHandle app, std::string label, WebviewUrl url)
    : app_(std::move(app)), spec_(std::make_shared<Spec>()) {
  spec_->window.label = std::move(label);
  spec_->window.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  spec_->window.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  spec_->window.inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  spec_->window.min_inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::user_agent(std::string user_agent) {
  spec_->window.user_agent = std::move(user_agent);
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  spec_->window.visible = visible;
  return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
  spec_->window.resizable = resizable;
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  spec_->on_new_window = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(std::function<void()> handler) {
  spec_->on_page_load = std::move(handler);
  return *this;
}

Result<Window> WindowBuilder::build() {
  AppInner& inner = *app_.inner_;
  // Runs on the main loop while the caller waits. The global API scripts come first in the init
  // scripts, then each plugin's non-empty page script in plugin order.
  auto create = [app = app_, spec = spec_]() -> Result<Window> {
    AppInner& in = *app.inner_;
    const AppContext& ctx = in.ctx();
    WindowSpec window = spec->window;
    window.icon = ctx.default_window_icon;
    if (ctx.config.with_global_api && ctx.global_api_scripts) {
      for (auto script : ctx.global_api_scripts->scripts)
        window.init_scripts.emplace_back(script);
    }
    for (auto& plugin : in.plugin_list()) {
      if (auto script = plugin->page_script(); !script.empty())
        window.init_scripts.push_back(std::move(script));
    }
    {
      std::lock_guard lock(in.mutex);
      // The label is registered before the backend is asked, so a second window with the same
      // label fails without reaching the backend.
      if (!in.windows
               .try_emplace(window.label,
                            detail::WindowEntry{spec->on_new_window, spec->on_page_load})
               .second) {
        return std::unexpected(
            Error(fmt::format("a window with label '{}' already exists", window.label)));
      }
    }
    if (auto created = in.backend->create_window(window); !created) {
      std::lock_guard lock(in.mutex);
      // The entry is removed when the backend fails, so the label can be used again.
      in.windows.erase(window.label);
      return std::unexpected(created.error());
    }
    return Window(app, window.label);
  };
  return inner.on_main_wait<Result<Window>>(create);
}

// ---------------------------------------------------------------------------
// Tray icons

namespace {

Result<> tray_op(const AppHandle& app, const std::string& id,
                 std::function<Result<>(Backend&)> op) {
  if (!app.on_main_thread()) {
    app.run_on_main_thread([app, id, op = std::move(op)] {
      if (app.tray_by_id(id))
        (void)op(app.backend());
    });
    return {};
  }
  if (!app.tray_by_id(id))
    return std::unexpected(Error(fmt::format("tray icon {} not found", id)));
  return op(app.backend());
}

}  // namespace

Result<> TrayIcon::set_menu(std::optional<Menu> menu) const {
  return tray_op(app_, id_, [id = id_, menu = std::move(menu)](Backend& backend) {
    return backend.set_tray_menu(id, menu);
  });
}

Result<> TrayIcon::set_tooltip(std::optional<std::string> tooltip) const {
  return tray_op(app_, id_, [id = id_, tooltip = std::move(tooltip)](Backend& backend) {
    return backend.set_tray_tooltip(id, tooltip);
  });
}

TrayIconBuilder::TrayIconBuilder(std::string id) : id_(std::move(id)) {}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::icon(RgbaImage icon) {
  icon_ = std::move(icon);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
  menu_ = std::move(menu);
  return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuEventHandler handler) {
  on_menu_event_ = std::move(handler);
  return *this;
}

Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) {
  // Tooltip, icon, menu and handler are copied when build is called; builder changes made
  // afterwards do not reach this tray.
  auto create = [app, spec = TraySpec{id_, tooltip_, icon_, menu_},
                 handler = on_menu_event_]() -> Result<TrayIcon> {
    AppInner& in = *app.inner_;
    {
      std::lock_guard lock(in.mutex);
      // As for windows: the id is registered first and removed again if the backend cannot create
      // the tray.
      if (!in.trays.try_emplace(spec.id, detail::TrayEntry{handler}).second) {
        return std::unexpected(
            Error(fmt::format("a tray icon with id '{}' already exists", spec.id)));
      }
    }
    if (auto created = in.backend->create_tray(spec); !created) {
      std::lock_guard lock(in.mutex);
      in.trays.erase(spec.id);
      return std::unexpected(created.error());
    }
    return TrayIcon(app, spec.id);
  };
  return app.inner_->on_main_wait<Result<TrayIcon>>(create);
}

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() : Builder(make_default_backend()) {}

Builder::Builder(std::shared_ptr<Backend> backend) : inner_(std::make_shared<AppInner>()) {
  // A null backend is fatal, so AppInner can use backend without checking it.
  if (!backend)
    os::fatal("the shell has no backend");
  inner_->backend = std::move(backend);
}

Builder Builder::new_with_backend(std::shared_ptr<Backend> backend) {
  return Builder(std::move(backend));
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

AppHandle Builder::handle() const {
  // inner_ is empty once build has moved it out, so a builder works only once.
  if (!inner_)
    os::fatal("the application builder was already used");
  return AppHandle(inner_);
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  handle();
  std::lock_guard lock(inner_->mutex);
  inner_->plugins.push_back(std::shared_ptr<Plugin>(std::move(plugin)));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handle();
  std::lock_guard lock(inner_->mutex);
  inner_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  handle();
  std::lock_guard lock(inner_->mutex);
  inner_->window_handlers.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  handle();
  std::lock_guard lock(inner_->mutex);
  inner_->setup_hook = std::move(hook);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  // The handle is taken before inner_ is moved out, and it keeps AppInner alive for the plugins
  // and windows set up below.
  AppHandle app = handle();
  auto inner = std::move(inner_);
  inner->context = std::make_shared<const AppContext>(std::move(context));
  inner->args = detail::current_process_args();
  if (auto attached =
          inner->backend->attach(std::make_shared<detail::EventsProxy>(inner), inner->context);
      !attached) {
    return std::unexpected(attached.error());
  }
  const AppConfig& config = inner->context->config;
  for (auto& plugin : inner->plugin_list()) {
    const std::string name = plugin->name();
    auto it = config.plugins.find(name);
    // Plugins with no section in config.plugins receive a default-constructed, null Json.
    static const Json kNone;
    auto ready = plugin->setup(app, it == config.plugins.end() ? kNone : it->second);
    if (!ready)
      return std::unexpected(Error(fmt::format("plugin {}: {}", name, ready.error().message)));
  }
  for (const auto& window : config.windows) {
    // A window url that parses as a URL loads externally; any other text, such as index.html, is
    // served from the app's assets.
    auto parsed = url::parse(window.url);
    WebviewUrl content =
        parsed ? WebviewUrl::external(std::move(*parsed)) : WebviewUrl::app(window.url);
    auto built = WindowBuilder(app, window.label, std::move(content)).title(window.title).build();
    // Build stops at the first window that fails; windows created before it are left as they are.
    if (!built)
      return std::unexpected(built.error());
  }
  return App(std::move(app));
}

// ---------------------------------------------------------------------------
// App

App::App(App&&) noexcept = default;
App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    // The application being replaced is torn down before it is dropped, as in the destructor.
    if (handle_.inner_)
      handle_.inner_->teardown();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

App::~App() {
  if (handle_.inner_)
    handle_.inner_->teardown();
}

void App::start(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(handle_.inner_->mutex);
    handle_.inner_->run_handler = std::move(on_run_event);
  }
  // start_up is posted, so setup and the ready event run only once the loop is running.
  handle_.inner_->backend->post([weak = std::weak_ptr<AppInner>(handle_.inner_)] {
    if (auto app = weak.lock())
      app->start_up();
  });
}

int App::run_return(RunEventHandler on_run_event) {
  start(std::move(on_run_event));
  return handle_.inner_->backend->run();
}

void App::run(RunEventHandler on_run_event) {
  const int code = run_return(std::move(on_run_event));
  logging::flush();
  std::fflush(nullptr);
  // std::_Exit skips static destructors and atexit handlers, which is why logs and every C stream
  // are flushed just before.
  std::_Exit(code);
}

}  // namespace shell
