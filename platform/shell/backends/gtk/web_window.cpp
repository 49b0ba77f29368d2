/*
 * Builds a top-level GTK window around a WebKit view and routes the view's and the window's
 * signals to the caller's WebWindowHooks. When bridging is on, create registers the native message
 * handler and injects the relay and page scripts. It then shows the window, and only after that
 * asks for the context and builds the view. Each page message is parsed into a RelayMessage and
 * passed to on_message with a one-shot answer backed by a shared PendingReply, which rejects the
 * call if every copy of the answer is dropped unused. Every handler gets the Impl pointer;
 * on_destroy nulls the widget pointers that the public methods check.
 */
#include "platform/shell/backends/gtk/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/shell/backends/gtk/main_loop.hpp"
#include "platform/shell/backends/gtk/scripts.hpp"

namespace shell::gtk {

struct WebWindow::Impl {
  WebWindowSettings settings;
  WebWindowHooks hooks;
  // Null once the destroy signal has run; the public methods that touch widgets test this before
  // use.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  // Set on each commit and read through committed_uri().
  std::string committed_uri;
  bool destroyed = false;
};

namespace {

// One page request's answer channel: answered at most once, on the main loop;
// dropped unanswered, the page's promise is rejected.
class PendingReply {
 public:
  // The answer is built in the context the message came in (WebKit's own):
  // a throwaway context per answer churned JavaScriptCore VMs and crashed
  // the UI process when one was torn down.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply dropped without an answer rejects the page's call; after answer or fail, this does
  // nothing.
  ~PendingReply() { fail("the call was not answered"); }

  // Rejects the relay's own message (the relay answers the page's call).
  void fail(std::string message) {
    // The atomic exchange lets only the first of answer, fail and the destructor through, even
    // when they run on different threads.
    if (answered_.exchange(true))
      return;
    // The pointers are copied into the closure because it runs later on the main loop, possibly
    // after this object is gone; the closure releases the constructor's references.
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    run_on_main([reply, context, message = std::move(message)] {
      webkit_script_message_reply_return_error_message(reply, message.c_str());
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(std::string text) {
    if (answered_.exchange(true))
      return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    run_on_main([reply, context, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  // Each holds one reference from the constructor, released by whichever closure runs.
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // Returns "" when the action has no request or the request has no URI.
  return uri ? uri : "";
}

struct JscValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using JscValuePtr = std::unique_ptr<JSCValue, JscValueUnref>;

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JscValuePtr value(jsc_value_object_get_property(object, name));
  // Missing properties and values that are not strings give none; a null string conversion becomes
  // "".
  if (!value || !jsc_value_is_string(value.get()))
    return std::nullopt;
  char* text = jsc_value_to_string(value.get());
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

// The relay's {id, url, request} object, or none when it is not one.
std::optional<RelayMessage> relay_message(JSCValue* value) {
  if (!jsc_value_is_object(value))
    return std::nullopt;
  JscValuePtr id(jsc_value_object_get_property(value, "id"));
  if (!id || !jsc_value_is_number(id.get()))
    return std::nullopt;
  const double number = jsc_value_to_double(id.get());
  // The id must be a whole number from 1 up to the bound, checked before the cast so the cast
  // stays in range. 0, -1 and NaN fail the range test, and 3.5 fails because its cast gives 3 and
  // 3.0 != 3.5.
  if (!(number >= 1 && number <= 9007199254740991.0) ||
      number != static_cast<double>(static_cast<std::uint64_t>(number)))
    return std::nullopt;
  auto url = string_property(value, "url");
  auto request = string_property(value, "request");
  if (!url || !request)
    return std::nullopt;
  return RelayMessage{static_cast<std::uint64_t>(number), std::move(*url), std::move(*request)};
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // Shared so the answer lambda can be copied freely; the reply is rejected only when the last
  // copy is dropped unanswered.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto message = relay_message(value);
  // Malformed messages, or a missing hook, are rejected at once. Returning TRUE tells WebKit that
  // the reply is handled here.
  if (!message || !impl->hooks.on_message) {
    pending->fail("malformed request");
    return TRUE;
  }
  impl->hooks.on_message(std::move(*message),
                         [pending](std::string answer) { pending->answer(std::move(answer)); });
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (impl->hooks.on_new_window)
    impl->hooks.on_new_window(request_uri(action));
  return nullptr;  // never a window related to this page
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Only new-window decisions are taken over; FALSE leaves navigation and response decisions to
  // WebKit's defaults.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* impl = static_cast<WebWindow::Impl*>(data);
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  std::string uri =
      request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
  // Settled before the hook runs, so the page gets no window whatever the hook does.
  webkit_policy_decision_ignore(decision);
  if (impl->hooks.on_new_window)
    impl->hooks.on_new_window(uri);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Stored before the hook runs, so the hook can already read it through committed_uri().
    impl->committed_uri = uri ? uri : "";
    if (impl->hooks.on_load_committed)
      impl->hooks.on_load_committed(impl->committed_uri);
  }
  if (event == WEBKIT_LOAD_FINISHED && impl->hooks.on_load_finished)
    impl->hooks.on_load_finished(uri ? uri : "");
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (impl->hooks.on_focus_changed)
    impl->hooks.on_focus_changed(true);
  // FALSE lets GTK's default focus handling go on.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (impl->hooks.on_focus_changed)
    impl->hooks.on_focus_changed(false);
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  if (impl->hooks.on_load_failed)
    impl->hooks.on_load_failed(uri ? uri : "", error ? error->message : "");
  return FALSE;  // WebKit shows its error page
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // The close goes ahead unless a hook exists and returns true; TRUE stops the default destroy.
  if (impl->hooks.on_close_requested && impl->hooks.on_close_requested())
    return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WebWindow::Impl*>(data);
  // The widgets are gone after this; nulling them turns the later widget calls into no-ops.
  impl->destroyed = true;
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->hooks.on_destroyed)
    impl->hooks.on_destroyed();
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* world) {
  // With a world name the script is isolated in that world; without one, it runs in the page's
  // main world.
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void set_icon(GtkWindow* window, const WebWindowSettings& settings) {
  // The icon is skipped when the bytes are empty, a size is not positive, or the byte count is not
  // width × height × 4; e.g. 32×32 needs 4096 bytes.
  if (settings.icon_rgba.empty() || settings.icon_width <= 0 || settings.icon_height <= 0)
    return;
  if (settings.icon_rgba.size() != static_cast<std::size_t>(settings.icon_width) *
                                       static_cast<std::size_t>(settings.icon_height) * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(settings.icon_rgba.data(), settings.icon_rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, settings.icon_width,
                                settings.icon_height, settings.icon_width * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// Completion callback for evaluate: it finishes the call so that the result and any error are
// released, and both are discarded.
void evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value)
    g_object_unref(value);
  if (error)
    g_error_free(error);
}

}  // namespace

std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::create(
    const std::function<WebKitWebContext*()>& context, WebWindowSettings settings,
    WebWindowHooks hooks) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->hooks = std::move(hooks);
  Impl* raw = impl.get();

  raw->manager = webkit_user_content_manager_new();
  // Without the bridge the view gets no handler, no relay and no page scripts.
  if (raw->settings.bridge) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            raw->manager, IPC_HANDLER_NAME, IPC_WORLD_NAME)) {
      // Nothing else has been created yet, so releasing the manager is the only cleanup needed.
      g_object_unref(raw->manager);
      return std::unexpected("the web view's message handler could not be registered");
    }
    // The detail after "::" must equal IPC_HANDLER_NAME, or this handler never fires.
    g_signal_connect(raw->manager, "script-message-with-reply-received::nevatro_ipc",
                     G_CALLBACK(on_script_message), raw);
    add_script(raw->manager, std::string(relay_script()), IPC_WORLD_NAME);
    for (const auto& script : raw->settings.page_scripts)
      add_script(raw->manager, script, nullptr);
  }

  raw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(raw->window);
  gtk_window_set_title(window, raw->settings.title.c_str());
  gtk_window_set_default_size(window, raw->settings.width, raw->settings.height);
  gtk_window_set_resizable(window, raw->settings.resizable);
  if (raw->settings.min_size) {
    // Zero-initialized; GDK_HINT_MIN_SIZE makes GTK read only the minimum fields.
    GdkGeometry geometry{};
    geometry.min_width = raw->settings.min_size->first;
    geometry.min_height = raw->settings.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  set_icon(window, raw->settings);
  g_signal_connect(raw->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(raw->window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(raw->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(raw->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  // On screen now, not after the view is built: the map goes out at once.
  if (raw->settings.visible) {
    gtk_widget_show(raw->window);
    gdk_display_flush(gtk_widget_get_display(raw->window));
  }

  // The context is requested only here, after the window is shown. The manager is passed at
  // construction, so the handler and scripts apply from the first load.
  raw->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                           "user-content-manager", raw->manager, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(raw->view);
  // Lets page script call window.open without a user gesture; such requests still end in on_create
  // or on_decide_policy, and no window is produced.
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  if (raw->settings.user_agent)
    webkit_settings_set_user_agent(web_settings, raw->settings.user_agent->c_str());

  g_signal_connect(raw->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(raw->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(raw->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(raw->view, "load-failed", G_CALLBACK(on_load_failed), raw);

  gtk_container_add(GTK_CONTAINER(raw->window), GTK_WIDGET(raw->view));
  // Loading starts before the view is shown, and create returns while the page is still loading.
  webkit_web_view_load_uri(raw->view, raw->settings.url.c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebWindow::~WebWindow() {
  if (impl_->window) {
    // Disconnected first, so destroying the window calls none of the handlers while Impl is being
    // torn down. If the window was already destroyed, only the manager is released.
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    if (impl_->view)
      g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->manager) {
    g_signal_handlers_disconnect_by_data(impl_->manager, impl_.get());
    g_object_unref(impl_->manager);
  }
}

const std::string& WebWindow::label() const {
  return impl_->settings.label;
}

std::string WebWindow::uri() const {
  // Empty after the window is destroyed, or while the view has no URI yet.
  if (!impl_->view)
    return "";
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

const std::string& WebWindow::committed_uri() const {
  return impl_->committed_uri;
}

void WebWindow::show() {
  if (impl_->window)
    gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (impl_->window)
    gtk_widget_hide(impl_->window);
}

void WebWindow::unminimize() {
  if (impl_->window)
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void WebWindow::set_focus() {
  if (impl_->window)
    gtk_window_present(GTK_WINDOW(impl_->window));
}

bool WebWindow::is_visible() const {
  // False once the window has been destroyed.
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

void WebWindow::set_title(const std::string& title) {
  if (impl_->window)
    gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void WebWindow::load(const std::string& url) {
  if (impl_->view)
    webkit_web_view_load_uri(impl_->view, url.c_str());
}

void WebWindow::evaluate(const std::string& script) {
  if (!impl_->view)
    return;
  // Runs asynchronously in the main world, since no world name is given; evaluated only releases
  // the result.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      evaluated, nullptr);
}

void WebWindow::destroy() {
  // Skips delete-event, so on_close_requested is not asked; on_destroy still runs and calls
  // on_destroyed.
  if (impl_->window)
    gtk_widget_destroy(impl_->window);
}

}  // namespace shell::gtk
