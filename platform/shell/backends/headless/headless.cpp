/*
 * Stands in for a display with a task queue and in-memory records, all guarded by one mutex in
 * Impl. Each shell call records its effect in the windows, trays, dialogs, events and opened
 * addresses. The test's user, page and system actions post tasks that call the attached event sink
 * on the loop. The loop is pumped either by the test's thread (run_until_idle, wait_for) or by
 * run() on another thread. A version counter and condition variable wake waiters whenever anything
 * is posted, run or recorded. quit() stops the loop and drops queued tasks and unanswered dialog
 * callbacks.
 */
#include "platform/shell/backends/headless/headless.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/shell/plugins/single_instance.hpp"

namespace shell::headless {

// The reply closure and every copy of the PageCall share this state. The mutex is needed because
// the answer may arrive on the loop thread while the test reads it.
struct PageCall::State {
  mutable std::mutex mutex;
  bool done = false;
  bool ok = false;
  Json value;
};

// A PageCall without state, such as a default-constructed one, reports not done, not ok and a null
// value.
bool PageCall::done() const {
  if (!state_)
    return false;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool PageCall::ok() const {
  if (!state_)
    return false;
  std::lock_guard lock(state_->mutex);
  return state_->ok;
}

Json PageCall::value() const {
  if (!state_)
    return Json();
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

struct Backend::Impl {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::uint64_t version = 0;  // bumps with every post and every task run
  // This starts as the constructing thread and is reassigned by run() and by each run_one(), so
  // whichever thread pumps last counts as main.
  std::thread::id main_thread = std::this_thread::get_id();
  bool loop_thread = false;  // a thread sits in run()
  bool quit = false;
  std::optional<int> exit_code;
  bool restarted = false;

  // This stays null until attach(); every task checks it before calling.
  std::shared_ptr<BackendEvents> events;
  std::shared_ptr<const AppContext> context;
  std::string tag;

  std::map<std::string, WindowRecord, std::less<>> windows;
  std::map<std::string, TrayRecord, std::less<>> trays;
  std::vector<DialogRecord> dialogs;
  // A dialog stays open while its callback is held here; answering or dropping it removes the
  // entry.
  std::map<std::uint64_t, std::function<void(bool)>> dialog_answers;
  std::vector<DeliveredEvent> delivered;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  std::uint64_t next_dialog = 1;
  std::uint64_t next_handler = 1;

  // The shared_ptr is copied under the lock so that sink calls run without holding the mutex.
  std::shared_ptr<BackendEvents> sink() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Runs one queued task on the calling thread; false when none is queued.
  bool run_one() {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex);
      if (quit || queue.empty())
        return false;
      main_thread = std::this_thread::get_id();
      task = std::move(queue.front());
      queue.pop_front();
    }
    // The task runs outside the lock because tasks call backend methods that lock the same
    // non-recursive mutex.
    task();
    // The task's captures are destroyed before the version bump, so a waiter woken by it sees
    // everything the task released.
    task = nullptr;
    {
      std::lock_guard lock(mutex);
      ++version;
    }
    cv.notify_all();
    return true;
  }

  // When this is true, another thread sits in run(), and callers must wait for it instead of
  // running tasks themselves.
  bool pumped_elsewhere() {
    std::lock_guard lock(mutex);
    return loop_thread && main_thread != std::this_thread::get_id();
  }

  // Drops what can no longer run: queued tasks and unanswered dialogs (their
  // waiters then see "not confirmed").
  void drop_pending() {
    std::deque<std::function<void()>> tasks;
    std::map<std::uint64_t, std::function<void(bool)>> answers;
    {
      std::lock_guard lock(mutex);
      // Both containers are swapped into locals so that their destructors run after the lock is
      // released, since they may post or lock again.
      tasks.swap(queue);
      answers.swap(dialog_answers);
    }
  }

  Result<> missing_window(std::string_view label) {
    return std::unexpected(Error(fmt::format("no window labelled {}", label)));
  }

  template <class F>
  Result<> with_window(std::string_view label, F&& change) {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end() || it->second.destroyed)
      return missing_window(label);
    change(it->second);
    return {};
  }

  template <class F>
  Result<> with_tray(std::string_view id, F&& change) {
    std::lock_guard lock(mutex);
    auto it = trays.find(id);
    if (it == trays.end() || it->second.removed) {
      return std::unexpected(Error(fmt::format("no tray icon with id {}", id)));
    }
    change(it->second);
    return {};
  }
};

// The backend that make_default_backend() made last.
static std::mutex g_last_mutex;
// The pointer is weak so the registry never keeps a backend alive.
static std::weak_ptr<Backend> g_last_default;

namespace {
std::atomic<unsigned> g_backend_count{0};
}  // namespace

Backend::Backend() : impl_(std::make_unique<Impl>()) {
  // For example, the second backend made in process 4242 gets the tag "headless-4242-1".
  impl_->tag = fmt::format("headless-{}-{}", ::getpid(), g_backend_count.fetch_add(1));
}

Backend::~Backend() {
  impl_->drop_pending();
}

// The constructor is private, which make_shared cannot reach, hence the plain new.
std::shared_ptr<Backend> Backend::create() {
  return std::shared_ptr<Backend>(new Backend());
}

std::shared_ptr<Backend> Backend::last_default() {
  std::lock_guard lock(g_last_mutex);
  return g_last_default.lock();
}

// ---------------------------------------------------------------------------
// Loop

std::size_t Backend::run_until_idle() {
  // On a non-loop thread this runs nothing and returns 0. It returns once the queue is empty, the
  // loop quit or the loop stopped.
  if (impl_->pumped_elsewhere()) {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock,
                   [&] { return impl_->queue.empty() || impl_->quit || !impl_->loop_thread; });
    return 0;
  }
  std::size_t count = 0;
  // Tasks posted while running are counted too; run_one() returns false after quit, which ends the
  // loop.
  while (impl_->run_one())
    ++count;
  return count;
}

bool Backend::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A task thread may make `done` true without touching the loop: look again
  // now and then even when nothing was posted.
  constexpr auto kRecheck = std::chrono::milliseconds(5);
  while (true) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mutex);
      // The version is read before done() is checked. A change that happens after the check then
      // bumps the version and ends the wait at once instead of sleeping.
      seen = impl_->version;
    }
    if (done())
      return true;
    // After running a task, the loop goes back and checks done() again without sleeping.
    if (!impl_->pumped_elsewhere() && impl_->run_one())
      continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    std::unique_lock lock(impl_->mutex);
    // The wait ends on a version change, on a queued task unless quit, or after the 5 ms recheck
    // period or the deadline, whichever comes first.
    impl_->cv.wait_until(lock, std::min(deadline, now + kRecheck), [&] {
      return impl_->version != seen || (!impl_->queue.empty() && !impl_->quit);
    });
  }
}

std::optional<int> Backend::exit_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exit_code;
}

bool Backend::restarted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->restarted;
}

// This marks the calling thread as main and the loop as active, then runs one task per wakeup
// until quit.
int Backend::run() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->main_thread = std::this_thread::get_id();
    impl_->loop_thread = true;
  }
  while (true) {
    {
      std::unique_lock lock(impl_->mutex);
      impl_->cv.wait(lock, [&] { return impl_->quit || !impl_->queue.empty(); });
      // Quit is checked before the queue, so tasks still queued at quit never run.
      if (impl_->quit)
        break;
    }
    impl_->run_one();
  }
  int code = 0;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->loop_thread = false;
    code = impl_->exit_code.value_or(0);
  }
  // Other threads blocked in run_until_idle() or wait_for() are woken so they see the loop has
  // stopped.
  impl_->cv.notify_all();
  impl_->drop_pending();
  return code;
}

void Backend::quit(int exit_code) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quit = true;
    impl_->exit_code = exit_code;
    // The version bump wakes wait_for() callers even when nothing is queued. A second quit
    // overwrites the exit code.
    ++impl_->version;
  }
  impl_->cv.notify_all();
  // Nothing queued runs any more (a real process would be gone).
  impl_->drop_pending();
}

void Backend::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->quit) {
      // Dropped outside the lock (it may own things that post again).
    } else {
      impl_->queue.push_back(std::move(task));
      ++impl_->version;
      // The moved-from function is reset, so only a task rejected after quit is destroyed when
      // post returns.
      task = nullptr;
    }
  }
  impl_->cv.notify_all();
}

bool Backend::on_main_thread() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->main_thread == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------
// As a page

PageCall Backend::invoke(std::string_view label, std::string_view command, InvokeBody body) {
  return invoke_with(label, std::nullopt, false, command, std::move(body));
}

PageCall Backend::invoke_from(std::string_view label, std::string_view page_url, bool local,
                              std::string_view command, InvokeBody body) {
  return invoke_with(label, std::string(page_url), local, command, std::move(body));
}

// When no address is given, the window's current_url decides. "local" means an app page with an
// empty URL, and anything else is sent as the page URL. An unknown window leaves the URL empty and
// local false. The label fills both label fields of the message. Only the first reply is recorded,
// and without a sink the call never completes.
PageCall Backend::invoke_with(std::string_view label, std::optional<std::string> page_url,
                              bool local, std::string_view command, InvokeBody body) {
  PageCall call;
  call.state_ = std::make_shared<PageCall::State>();
  post([impl = impl_.get(), state = call.state_, label = std::string(label),
        page_url = std::move(page_url), local, command = std::string(command),
        body = std::move(body)]() mutable {
    IpcMessage message{
        std::move(command), std::move(body), label, label, page_url.value_or(""), local};
    if (!page_url) {
      std::lock_guard lock(impl->mutex);
      if (auto it = impl->windows.find(label); it != impl->windows.end()) {
        message.local = it->second.current_url == "local";
        message.page_url = message.local ? std::string() : it->second.current_url;
      }
    }
    IpcReply reply = [state](IpcAnswer answer) {
      std::lock_guard lock(state->mutex);
      if (state->done)
        return;
      state->done = true;
      state->ok = answer.ok;
      state->value = std::move(answer.value);
    };
    if (auto sink = impl->sink())
      sink->ipc_message(std::move(message), std::move(reply));
  });
  return call;
}

std::uint64_t Backend::listen(std::string_view label, std::string_view event, PageCall* call) {
  std::uint64_t handler = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // The id is taken from the counter at once, so it is known before the listen call runs on the
    // loop. Ids start at 1.
    handler = impl_->next_handler++;
  }
  Json args = {{"event", std::string(event)}, {"handler", handler}};
  PageCall made = invoke(label, "plugin:event|listen", std::move(args));
  if (call)
    *call = made;
  return handler;
}

void Backend::unlisten(std::string_view label, std::string_view event, std::uint64_t handler,
                       PageCall* call) {
  // Unlisten names the handler under "eventId", not "handler".
  Json args = {{"event", std::string(event)}, {"eventId", handler}};
  PageCall made = invoke(label, "plugin:event|unlisten", std::move(args));
  if (call)
    *call = made;
}

void Backend::navigate(std::string_view label, std::string_view address, bool local) {
  // On the loop, an unknown or destroyed window is ignored and no load is reported. App pages are
  // stored as "local".
  post([impl = impl_.get(), label = std::string(label), address = std::string(address), local] {
    {
      std::lock_guard lock(impl->mutex);
      auto it = impl->windows.find(label);
      if (it == impl->windows.end() || it->second.destroyed)
        return;
      it->second.current_url = local ? std::string("local") : address;
    }
    if (auto sink = impl->sink())
      sink->page_load_started(label, address);
  });
}

// An unparseable address is denied without asking the sink. The opener is the window's address
// when the request is made, or empty for an unknown window. When the loop runs on another thread,
// this blocks until the posted question is answered there.
NewWindowResponse Backend::request_new_window(std::string_view label, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed)
    return NewWindowResponse::deny;
  std::string opener;
  {
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->windows.find(label); it != impl_->windows.end())
      opener = it->second.current_url;
  }
  auto ask = [impl = impl_.get(), label = std::string(label), address = std::move(*parsed),
              opener] {
    auto sink = impl->sink();
    if (!sink)
      return NewWindowResponse::deny;
    return sink->new_window_requested(label, address,
                                      NewWindowFeatures{std::nullopt, std::nullopt, opener});
  };
  if (!impl_->pumped_elsewhere())
    return ask();  // the test's thread is the main thread
  auto promise = std::make_shared<std::promise<NewWindowResponse>>();
  auto future = promise->get_future();
  post([ask, promise] { promise->set_value(ask()); });
  return future.get();
}

std::vector<DeliveredEvent> Backend::events(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<DeliveredEvent> out;
  for (const auto& e : impl_->delivered) {
    // An empty label selects the events of every web view.
    if (label.empty() || e.webview_label == label)
      out.push_back(e);
  }
  return out;
}

std::vector<Json> Backend::received(std::string_view label, std::string_view event,
                                    std::uint64_t handler) const {
  std::vector<Json> out;
  // A delivery is matched by event name and by handler id. A delivery listing the handler twice
  // yields its payload twice.
  for (const auto& e : events(label)) {
    if (e.delivery.event != event)
      continue;
    for (auto id : e.delivery.handlers) {
      if (id == handler)
        out.push_back(e.delivery.payload);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// As the user and the system

void Backend::close_window(std::string_view label) {
  // The task captures this rather than impl because it calls destroy_window(). The lock is
  // released before asking the sink, which may call back into the backend. The window is destroyed
  // only when the sink agrees.
  post([this, label = std::string(label)] {
    auto sink = impl_->sink();
    if (!sink)
      return;
    {
      std::lock_guard lock(impl_->mutex);
      auto it = impl_->windows.find(label);
      if (it == impl_->windows.end() || it->second.destroyed)
        return;
    }
    if (sink->window_close_requested(label))
      (void)destroy_window(label);
  });
}

void Backend::minimize_window(std::string_view label) {
  post([impl = impl_.get(), label = std::string(label)] {
    (void)impl->with_window(label, [](WindowRecord& w) {
      w.minimized = true;
      w.focused = false;
    });
  });
}

void Backend::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  post([impl = impl_.get(), tray_id = std::string(tray_id), item_id = std::string(item_id)] {
    if (auto sink = impl->sink())
      sink->tray_menu_item_clicked(tray_id, item_id);
  });
}

// The callback is removed under the lock, so a second answer for the same id returns false. The
// answer is recorded at once, but the callback runs later on the loop and is dropped if the loop
// has quit.
bool Backend::answer_dialog(std::uint64_t id, bool confirmed) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->dialog_answers.find(id);
    if (it == impl_->dialog_answers.end())
      return false;
    answer = std::move(it->second);
    impl_->dialog_answers.erase(it);
    for (auto& d : impl_->dialogs) {
      if (d.id == id)
        d.answer = confirmed;
    }
  }
  post([answer = std::move(answer), confirmed] {
    if (answer)
      answer(confirmed);
  });
  return true;
}

bool Backend::answer_next_dialog(bool confirmed) {
  auto open = open_dialogs();
  // Dialogs are kept in creation order, so the first open one is the oldest.
  return !open.empty() && answer_dialog(open.front().id, confirmed);
}

bool Backend::second_launch(const std::vector<std::string>& args, const std::string& cwd) {
  std::string identifier;
  {
    std::lock_guard lock(impl_->mutex);
    // A second launch needs attach() to have supplied a context; otherwise it returns false.
    if (!impl_->context)
      return false;
    identifier = impl_->context->config.identifier;
  }
  // The socket name includes this backend's tag, which differs for each backend in a process.
  const auto name =
      single_instance::socket_name(identifier, static_cast<unsigned>(::getuid()), instance_tag());
  return single_instance::hand_over(name, args, cwd) == single_instance::HandOver::delivered;
}

void Backend::system_exit_request() {
  post([impl = impl_.get()] {
    if (auto sink = impl->sink())
      sink->exit_requested_by_system();
  });
}

// ---------------------------------------------------------------------------
// Records

std::optional<WindowRecord> Backend::window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end())
    return std::nullopt;
  return it->second;
}

std::vector<WindowRecord> Backend::windows() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WindowRecord> out;
  for (const auto& [label, w] : impl_->windows)
    out.push_back(w);
  return out;
}

std::optional<TrayRecord> Backend::tray(std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end())
    return std::nullopt;
  return it->second;
}

std::vector<DialogRecord> Backend::dialogs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dialogs;
}

std::vector<DialogRecord> Backend::open_dialogs() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<DialogRecord> out;
  for (const auto& d : impl_->dialogs) {
    // After quit or destruction the callbacks are gone, so no dialog is listed as open.
    if (!d.answer && impl_->dialog_answers.contains(d.id))
      out.push_back(d);
  }
  return out;
}

std::vector<std::string> Backend::opened_urls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

void Backend::fail_open_url(std::optional<std::string> error) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_error = std::move(error);
}

// ---------------------------------------------------------------------------
// shell::Backend

Result<> Backend::attach(std::shared_ptr<BackendEvents> events,
                         std::shared_ptr<const AppContext> context) {
  std::lock_guard lock(impl_->mutex);
  impl_->events = std::move(events);
  impl_->context = std::move(context);
  return {};
}

Result<> Backend::create_window(const WindowSpec& spec) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(spec.label);
  // A label may be reused once its window is destroyed. The new record replaces the old one and
  // resets its counters.
  if (it != impl_->windows.end() && !it->second.destroyed) {
    return std::unexpected(Error(fmt::format("a window labelled {} exists", spec.label)));
  }
  WindowRecord record;
  record.spec = spec;
  record.current_url =
      spec.url.is_external() ? spec.url.external_url()->href() : std::string("local");
  record.visible = spec.visible;
  impl_->windows.insert_or_assign(spec.label, std::move(record));
  return {};
}

Result<> Backend::show_window(std::string_view label) {
  return impl_->with_window(label, [](WindowRecord& w) {
    w.visible = true;
    ++w.show_calls;
  });
}

Result<> Backend::hide_window(std::string_view label) {
  return impl_->with_window(label, [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
    ++w.hide_calls;
  });
}

Result<> Backend::unminimize_window(std::string_view label) {
  return impl_->with_window(label, [](WindowRecord& w) {
    w.minimized = false;
    ++w.unminimize_calls;
  });
}

Result<> Backend::focus_window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second.destroyed)
    return impl_->missing_window(label);
  // Every other window loses focus, so at most one window is focused.
  for (auto& [name, w] : impl_->windows)
    w.focused = false;
  it->second.focused = true;
  ++it->second.focus_calls;
  return {};
}

Result<> Backend::destroy_window(std::string_view label) {
  auto destroyed = impl_->with_window(label, [](WindowRecord& w) {
    w.destroyed = true;
    w.visible = false;
    w.focused = false;
  });
  // A second destroy fails as missing, so window_destroyed reaches the sink once per window.
  if (!destroyed)
    return destroyed;
  if (auto sink = impl_->sink())
    sink->window_destroyed(label);
  return {};
}

Result<> Backend::deliver_event(std::string_view webview_label, const EventDelivery& delivery) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(webview_label);
  if (it == impl_->windows.end() || it->second.destroyed)
    return impl_->missing_window(webview_label);
  // Events are only recorded; handler ids are kept as delivered and not checked against listeners.
  impl_->delivered.push_back(DeliveredEvent{std::string(webview_label), delivery});
  return {};
}

Result<> Backend::create_tray(const TraySpec& spec) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->trays.find(spec.id);
  if (it != impl_->trays.end() && !it->second.removed) {
    return std::unexpected(Error(fmt::format("a tray icon with id {} exists", spec.id)));
  }
  impl_->trays.insert_or_assign(spec.id, TrayRecord{spec, 0, false});
  return {};
}

Result<> Backend::set_tray_menu(std::string_view tray_id, const std::optional<Menu>& menu) {
  return impl_->with_tray(tray_id, [&](TrayRecord& t) {
    t.spec.menu = menu;
    ++t.menu_replacements;
  });
}

Result<> Backend::set_tray_tooltip(std::string_view tray_id,
                                   const std::optional<std::string>& tooltip) {
  return impl_->with_tray(tray_id, [&](TrayRecord& t) { t.spec.tooltip = tooltip; });
}

Result<> Backend::remove_tray(std::string_view tray_id) {
  return impl_->with_tray(tray_id, [](TrayRecord& t) { t.removed = true; });
}

// Dialog ids count from 1. After quit nothing is recorded and the callback is destroyed without
// being called.
void Backend::show_message_dialog(const MessageDialog& dialog,
                                  std::function<void(bool)> on_answer) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->quit) {
      const std::uint64_t id = impl_->next_dialog++;
      impl_->dialogs.push_back(DialogRecord{id, dialog, std::nullopt});
      impl_->dialog_answers.emplace(id, std::move(on_answer));
      ++impl_->version;
    }
  }
  impl_->cv.notify_all();
  // After the exit `on_answer` is dropped here, unanswered.
}

Result<> Backend::open_url(const std::string& address) {
  std::lock_guard lock(impl_->mutex);
  // While a failure is set, addresses are not recorded.
  if (impl_->open_error)
    return std::unexpected(Error(*impl_->open_error));
  impl_->opened.push_back(address);
  return {};
}

std::string Backend::instance_tag() const {
  return impl_->tag;
}

// Only the flag is set; the arguments are ignored.
Result<> Backend::relaunch(const std::vector<std::string>&) {
  std::lock_guard lock(impl_->mutex);
  impl_->restarted = true;
  return {};
}

}  // namespace shell::headless

namespace shell {

// Weak, so that an executable that also links a real backend gets that one.
__attribute__((weak)) std::shared_ptr<shell::Backend> make_default_backend() {
  // Records the backend as last_default() before handing it out.
  auto backend = headless::Backend::create();
  std::lock_guard lock(headless::g_last_mutex);
  headless::g_last_default = backend;
  return backend;
}

}  // namespace shell
