/*
 * Implements the shell's Backend on GTK and WebKitGTK. attach starts GTK, marks the calling thread
 * as the main loop's thread and routes SIGTERM, SIGINT and SIGHUP to the core as exit requests;
 * run then drives gtk_main until quit. Windows, popups and tray icons live in maps keyed by label
 * or id, and most calls naming an unknown key return an Error instead of acting. Each window's
 * hooks call back into the backend, which turns page messages, new-window requests, close requests
 * and load events into calls on BackendEvents. Destroyed windows wait in a graveyard that is
 * emptied on a later loop turn, and all views share one lazily built WebKit context.
 */
#include "platform/shell/backends/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <map>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/shell/backends/gtk/main_loop.hpp"
#include "platform/shell/backends/gtk/message_dialog.hpp"
#include "platform/shell/backends/gtk/tray_icon.hpp"
#include "platform/shell/backends/gtk/web_context.hpp"
#include "platform/shell/backends/gtk/web_window.hpp"
#include "platform/shell/backends/gtk/wire.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk";

// Rounds to the nearest int with a floor of 1: 799.5 gives 800, 799.4 gives 799, and 0.4, zero or
// any negative value gives 1.
int logical(double value) {
  return value < 1 ? 1 : static_cast<int>(value + 0.5);
}

// An absent image stays absent; otherwise the pixels are passed on with width and height narrowed
// to int.
std::optional<TrayPicture> tray_picture(const std::optional<RgbaImage>& image) {
  if (!image)
    return std::nullopt;
  return TrayPicture{image->rgba, static_cast<int>(image->width), static_cast<int>(image->height)};
}

class GtkBackend final : public Backend {
 public:
  // Windows and popups are cleared before the web context they were built from is unreferenced.
  // The signal sources hold `this` as their data, so they are removed before the object goes.
  ~GtkBackend() override {
    popups_.clear();
    windows_.clear();
    graveyard_.clear();
    trays_.clear();
    for (guint source : signal_sources_)
      g_source_remove(source);
    if (web_context_)
      g_object_unref(web_context_);
  }

  Result<> attach(std::shared_ptr<BackendEvents> events,
                  std::shared_ptr<const AppContext> context) override {
    // Fails with an Error when GTK cannot open a display, before any state is set.
    if (!gtk_init_check(nullptr, nullptr))
      return std::unexpected(Error("no display: GTK could not start"));
    // Also starts the work queue's watch on the default main context, so work posted earlier now
    // runs once the loop turns.
    set_main_thread();
    events_ = std::move(events);
    context_ = std::move(context);
    // Each source id is kept so the destructor can remove it.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(signal_number, on_exit_signal, this));
    }
    return {};
  }

  int run() override {
    set_main_thread();
    // A quit that came before run leaves quit_requested_ set, so the loop is skipped and the
    // stored exit code returns at once.
    if (!quit_requested_) {
      running_ = true;
      gtk_main();
      running_ = false;
    }
    // The process ends right after the loop, without destructors: the tray
    // icons go now, and with them the pictures they keep on disk.
    trays_.clear();
    return exit_code_;
  }

  void quit(int exit_code) override {
    exit_code_ = exit_code;
    quit_requested_ = true;
    // Outside a running loop only the flags change, which makes a later run return without
    // entering gtk_main.
    if (running_ && gtk_main_level() > 0)
      gtk_main_quit();
  }

  void post(std::function<void()> task) override { post_to_main(std::move(task)); }

  bool on_main_thread() const override { return shell::gtk::on_main_thread(); }

  Result<> create_window(const WindowSpec& spec) override {
    // Duplicate labels are rejected before any widget is made.
    if (windows_.contains(spec.label)) {
      return std::unexpected(Error("a window with the label `" + spec.label + "` already exists"));
    }
    WebWindowSettings settings;
    settings.label = spec.label;
    settings.url = webview_address(spec.url);
    settings.title = spec.title;
    // Without an inner size the settings keep their own defaults; a given size is rounded by
    // logical, so zero or fractional values become at least 1.
    if (spec.inner_size) {
      settings.width = logical(spec.inner_size->width);
      settings.height = logical(spec.inner_size->height);
    }
    if (spec.min_inner_size) {
      settings.min_size =
          std::pair(logical(spec.min_inner_size->width), logical(spec.min_inner_size->height));
    }
    settings.user_agent = spec.user_agent;
    settings.visible = spec.visible;
    settings.resizable = spec.resizable;
    settings.page_scripts = spec.init_scripts;
    if (spec.icon) {
      settings.icon_rgba = spec.icon->rgba;
      settings.icon_width = static_cast<int>(spec.icon->width);
      settings.icon_height = static_cast<int>(spec.icon->height);
    }
    // The context is passed as a callback so it is built only when a view needs it, and every
    // window and popup shares that one context.
    auto window = WebWindow::create([this] { return web_context(); }, std::move(settings),
                                    window_hooks(spec.label));
    if (!window)
      return std::unexpected(Error(window.error()));
    windows_.emplace(spec.label, std::move(*window));
    return {};
  }

  Result<> show_window(std::string_view label) override {
    return with_window(label, [](WebWindow& window) { window.show(); });
  }
  Result<> hide_window(std::string_view label) override {
    return with_window(label, [](WebWindow& window) { window.hide(); });
  }
  Result<> unminimize_window(std::string_view label) override {
    return with_window(label, [](WebWindow& window) { window.unminimize(); });
  }
  Result<> focus_window(std::string_view label) override {
    return with_window(label, [](WebWindow& window) { window.set_focus(); });
  }
  Result<> destroy_window(std::string_view label) override {
    return with_window(label, [](WebWindow& window) { window.destroy(); });
  }

  Result<> deliver_event(std::string_view webview_label, const EventDelivery& delivery) override {
    // With no handlers nothing is evaluated, and success is returned even when no window has that
    // label.
    if (delivery.handlers.empty())
      return {};
    std::string script = event_script(delivery);
    return with_window(webview_label, [&script](WebWindow& window) { window.evaluate(script); });
  }

  Result<> create_tray(const TraySpec& spec) override {
    if (trays_.contains(spec.id))
      return std::unexpected(Error("a tray icon with the id `" + spec.id + "` already exists"));
    std::vector<MenuNode> menu;
    if (spec.menu)
      menu = menu_nodes(*spec.menu);
    std::string id = spec.id;
    // The click callback copies the id, so it stays valid however long the tray icon keeps it;
    // events_ is checked because it may be unset.
    auto tray = TrayIcon::create(spec.id, spec.tooltip, tray_picture(spec.icon), menu,
                                 [this, id](const std::string& item) {
                                   if (events_)
                                     events_->tray_menu_item_clicked(id, item);
                                 });
    if (!tray)
      return std::unexpected(Error(tray.error()));
    trays_.emplace(spec.id, std::move(*tray));
    return {};
  }

  Result<> set_tray_menu(std::string_view tray_id, const std::optional<Menu>& menu) override {
    auto found = trays_.find(tray_id);
    if (found == trays_.end())
      return std::unexpected(no_tray(tray_id));
    // An absent menu is applied as an empty node list, which clears the tray's menu.
    found->second->set_menu(menu ? menu_nodes(*menu) : std::vector<MenuNode>{});
    return {};
  }

  Result<> set_tray_tooltip(std::string_view tray_id,
                            const std::optional<std::string>& tooltip) override {
    auto found = trays_.find(tray_id);
    if (found == trays_.end())
      return std::unexpected(no_tray(tray_id));
    found->second->set_tooltip(tooltip);
    return {};
  }

  Result<> remove_tray(std::string_view tray_id) override {
    auto found = trays_.find(tray_id);
    if (found == trays_.end())
      return std::unexpected(no_tray(tray_id));
    // Erasing the entry destroys the TrayIcon itself.
    trays_.erase(found);
    return {};
  }

  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(bool)> on_answer) override {
    MessageDialogSpec spec;
    // Any kind other than warning or error is shown as info.
    spec.kind = dialog.kind == MessageKind::warning ? MessageDialogSpec::Kind::warning
                : dialog.kind == MessageKind::error ? MessageDialogSpec::Kind::error
                                                    : MessageDialogSpec::Kind::info;
    spec.title = dialog.title;
    spec.text = dialog.text;
    // The OK button always comes first: with only a cancel label, "OK" is put before it; with
    // neither label the list stays empty.
    if (dialog.buttons.ok_label) {
      spec.buttons.push_back(*dialog.buttons.ok_label);
      if (dialog.buttons.cancel_label)
        spec.buttons.push_back(*dialog.buttons.cancel_label);
    } else if (dialog.buttons.cancel_label) {
      spec.buttons = {"OK", *dialog.buttons.cancel_label};
    }
    shell::gtk::show_message_dialog(spec,
                                    [on_answer = std::move(on_answer)](std::optional<int> answer) {
                                      // Only the first button, index 0, answers true; any other
                                      // button or a dialog closed without an answer gives false.
                                      if (on_answer)
                                        on_answer(answer && *answer == 0);
                                    });
  }

  Result<> open_url(const std::string& address) override { return system_open_url(address); }

 private:
  static gboolean on_exit_signal(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    if (self->events_)
      self->events_->exit_requested_by_system();
    // The source stays installed, so each later signal also reaches the core, which decides
    // whether to quit.
    return G_SOURCE_CONTINUE;
  }

  static Error no_window(std::string_view label) {
    return Error("no window with the label `" + std::string(label) + "`");
  }
  static Error no_tray(std::string_view id) {
    return Error("no tray icon with the id `" + std::string(id) + "`");
  }

  template <class Action>
  Result<> with_window(std::string_view label, Action&& action) {
    auto found = windows_.find(label);
    if (found == windows_.end())
      return std::unexpected(no_window(label));
    action(*found->second);
    return {};
  }

  WebWindow* find_window(std::string_view label) {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
  }

  void handle_message(const std::string& label, RelayMessage relayed,
                      std::function<void(std::string)> answer) {
    const std::uint64_t id = relayed.id;
    auto request = parse_page_request(relayed.request);
    if (!request) {
      // A request that does not parse is answered here with its error and never reaches the core.
      answer(answer_text(id, IpcAnswer{false, Json(std::move(request.error()))}));
      return;
    }
    WebWindow* window = find_window(label);
    IpcMessage message;
    message.command = std::move(request->command);
    message.body = std::move(request->body);
    message.webview_label = label;
    message.window_label = label;
    // The view's current URI would name a pending navigation's target while
    // the old document still runs: the caller is the document that sent the
    // call, and it counts only while it is the one committed.
    message.stale_document =
        !window || !is_committed_document(relayed.document_url, window->committed_uri());
    message.local = is_app_uri(relayed.document_url);
    message.page_url = std::move(relayed.document_url);
    // The core's reply is wrapped with the same id before it goes back to the page.
    events_->ipc_message(std::move(message), [answer = std::move(answer), id](IpcAnswer reply) {
      answer(answer_text(id, reply));
    });
  }

  void handle_new_window(const std::string& label, const std::string& address) {
    auto parsed = url::parse(address);
    // An unparseable address is only logged; the page gets no window.
    if (!parsed) {
      logging::debug(LOG_TARGET,
                     "a page asked for a new window on an address that does not parse: {}",
                     address);
      return;
    }
    NewWindowFeatures features;
    // The opener URL is filled only while the asking window still exists.
    if (WebWindow* window = find_window(label))
      features.opener_url = window->uri();
    // Any response other than allow drops the request.
    if (events_->new_window_requested(label, *parsed, features) == NewWindowResponse::allow)
      open_popup(address);
  }

  // A window the page asked for and the application allowed: a plain web
  // view with none of the shell's API, outside the core's window table.
  void open_popup(const std::string& address) {
    WebWindowSettings settings;
    // Pre-increment numbers the first popup "popup-1", then "popup-2", so labels never repeat
    // within a backend.
    settings.label = "popup-" + std::to_string(++popup_serial_);
    settings.url = address;
    settings.title = address;
    settings.bridge = false;
    std::string label = settings.label;
    WebWindowHooks hooks;
    // Popups are buried from their own table and raise no core event.
    hooks.on_destroyed = [this, label] { bury(popups_, label); };
    auto popup =
        WebWindow::create([this] { return web_context(); }, std::move(settings), std::move(hooks));
    if (popup)
      popups_.emplace(label, std::move(*popup));
  }

  // Takes a destroyed window out of its table. Its own signal handler is still
  // running, so the object itself goes on the next turn of the loop.
  void bury(std::map<std::string, std::unique_ptr<WebWindow>, std::less<>>& table,
            const std::string& label) {
    auto found = table.find(label);
    // A label already taken out of the table is ignored, so a second destroy notice does nothing.
    if (found == table.end())
      return;
    graveyard_.push_back(std::move(found->second));
    table.erase(found);
    // Each burial posts a clear; several burials in one turn go together, and the later clears
    // find the graveyard empty.
    post_to_main([this] { graveyard_.clear(); });
  }

  // Built with the first web view, after that view's window is on screen.
  WebKitWebContext* web_context() {
    if (!web_context_) {
      const Assets* assets = context_ ? context_->assets.get() : nullptr;
      web_context_ = create_web_context(
          [assets](std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
            // Without assets every lookup yields nothing.
            if (!assets)
              return std::nullopt;
            return assets->get(path);
          });
    }
    return web_context_;
  }

  WebWindowHooks window_hooks(const std::string& label) {
    WebWindowHooks hooks;
    hooks.on_message = [this, label](RelayMessage message,
                                     std::function<void(std::string)> answer) {
      handle_message(label, std::move(message), std::move(answer));
    };
    hooks.on_new_window = [this, label](const std::string& address) {
      handle_new_window(label, address);
    };
    // The hook returns the negation of the core's answer to window_close_requested.
    hooks.on_close_requested = [this, label] { return !events_->window_close_requested(label); };
    hooks.on_destroyed = [this, label] {
      // The window leaves the table before the core hears of it, so a new window with the same
      // label can be created from the event.
      bury(windows_, label);
      events_->window_destroyed(label);
    };
    hooks.on_load_committed = [this, label](std::string uri) {
      events_->page_load_started(label, uri);
    };
    hooks.on_focus_changed = [this, label](bool focused) {
      events_->window_focus_changed(label, focused);
    };
    // Load failures are only logged at debug level; the core is not told.
    hooks.on_load_failed = [label](std::string uri, std::string error) {
      logging::debug(LOG_TARGET, "window {}: loading {} failed: {}", label, uri, error);
    };
    return hooks;
  }

  std::shared_ptr<BackendEvents> events_;
  std::shared_ptr<const AppContext> context_;
  // Holds one reference, dropped in the destructor.
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> popups_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays_;
  // Holds destroyed windows until the next loop turn, since each is still inside its own signal
  // handler when buried.
  std::vector<std::unique_ptr<WebWindow>> graveyard_;
  std::vector<guint> signal_sources_;
  // Counter behind popup labels; it only grows.
  unsigned popup_serial_ = 0;
  int exit_code_ = 0;
  // Survives until run, so a quit requested before the loop starts still ends it.
  bool quit_requested_ = false;
  // True only while gtk_main runs inside run.
  bool running_ = false;
};

}  // namespace

// Nothing is initialised here; GTK starts only when attach is called.
std::shared_ptr<Backend> make_gtk_backend() {
  return std::make_shared<GtkBackend>();
}

}  // namespace shell::gtk
