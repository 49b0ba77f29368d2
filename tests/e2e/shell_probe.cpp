// A small program on the real shell with the GTK backend, driven by e2e.py:
// window "main" on the page given in NEVATRO_PROBE_URL, the application's
// own context (global web API scripts, icon, access rules) with a few probe
// commands admitted wherever the application's own commands are, a tray
// icon, the single-instance plugin. It reports on stdout, one line a fact.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/config/context.hpp"
#include "platform/shell/backends/gtk/gtk_backend.hpp"
#include "platform/shell/core/app.hpp"
#include "platform/shell/plugins/opener.hpp"
#include "platform/shell/plugins/single_instance.hpp"
#include "platform/url/url.hpp"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the driver reads line by line
}

// The visible top-level GTK windows (a page's popup would be one more).
std::vector<GtkWindow*> visible_toplevels() {
  std::vector<GtkWindow*> windows;
  // The list is newly allocated and must be freed, while the windows in it are not owned by the
  // caller.
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // Only visible windows of the toplevel type count, so menus, tooltips and hidden windows are
    // left out.
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      windows.push_back(window);
    }
  }
  g_list_free(all);
  return windows;
}

// Matches the "Probe" title given to the main window in setup; if several windows match, the last
// one in the list wins, and the result is null before the window exists.
GtkWindow* probe_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (title && std::string(title) == "Probe")
      found = window;
  }
  g_list_free(all);
  return found;
}

// A left click as the user would make it, so that the page sees a gesture;
// `modifiers` held (GDK_CONTROL_MASK for a Ctrl-click).
void click(double x, double y, guint modifiers) {
  GtkWindow* window = probe_window();
  if (!window)
    return;
  // The web view is the window's single child, and the events go to its GdkWindow.
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  if (!target)
    return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // Press and then release are each dispatched synchronously through gtk_main_do_event.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event holds its own reference to the window, which gdk_event_free releases.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    // On release the button 1 mask is set, because the button is still down at the moment it is
    // released.
    event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Reports each document the probe's web view commits to, and each title a
// page sets (a page that cannot reach the network reports through it).
void report_page_changes() {
  GtkWindow* window = probe_window();
  GtkWidget* view = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!view || !WEBKIT_IS_WEB_VIEW(view))
    return;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
                     const char* uri = webkit_web_view_get_uri(web_view);
                     // Only commits are reported, and a null URI prints as an empty string.
                     if (event == WEBKIT_LOAD_COMMITTED)
                       say(std::string("COMMITTED ") + (uri ? uri : ""));
                   }),
                   nullptr);
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](WebKitWebView* web_view, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(web_view);
                     say(std::string("TITLE ") + (title ? title : ""));
                   }),
                   nullptr);
}

// The window manager's close button, as far as GTK can tell.
void request_close() {
  GtkWindow* window = probe_window();
  if (!window)
    return;
  // A delete event is what GTK receives when the window manager's close button is pressed, so it
  // takes the same path through GTK's handlers.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Notes the message dialog on screen and its buttons as laid out in `seen`,
// then presses the one labelled `pick` (which answers at once).
void answer_dialog(const std::string& pick, shell::Json& seen) {
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
      continue;
    auto* dialog = GTK_DIALOG(item->data);
    seen["title"] = gtk_window_get_title(GTK_WINDOW(dialog));
    seen["buttons"] = shell::Json::array();
    GtkButton* picked = nullptr;
    GtkWidget* any = nullptr;
    // Any button answering 0 or GTK_RESPONSE_OK leads, through its parent, to the box that holds
    // all of the dialog's buttons.
    for (int response : {0, static_cast<int>(GTK_RESPONSE_OK)}) {
      if (!any)
        any = gtk_dialog_get_widget_for_response(dialog, response);
    }
    // A message dialog with neither kind of button is skipped without being recorded.
    if (!any)
      continue;
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(any)));
    for (GList* button = buttons; button; button = button->next) {
      if (!GTK_IS_BUTTON(button->data))
        continue;
      std::string label = gtk_button_get_label(GTK_BUTTON(button->data));
      seen["buttons"].push_back(label);
      if (label == pick)
        picked = GTK_BUTTON(button->data);
    }
    g_list_free(buttons);
    // If no label equals `pick`, nothing is pressed and the dialog stays open, but `seen` has
    // still been filled.
    if (picked)
      gtk_button_clicked(picked);
  }
  g_list_free(all);
}

// Returns false for any command name that is not one of the probe's own.
bool handle_probe_command(shell::Invoke& call) {
  const shell::Json empty = shell::Json::object();
  // Without a JSON body, args is an empty object, so every args.value call falls back to its
  // default.
  const shell::Json& args = call.json() ? *call.json() : empty;
  if (call.command == "probe_echo") {
    shell::Json answer = shell::Json::object();
    if (call.json()) {
      answer["args"] = *call.json();
    } else {
      // A non-JSON body is echoed back as raw bytes.
      answer["bytes"] = std::get<shell::Bytes>(call.body);
    }
    answer["pageUrl"] = call.page_url;
    answer["window"] = call.window_label;
    call.responder.resolve(answer);
    return true;
  }
  if (call.command == "probe_emit") {
    auto sent =
        call.app.emit(args.value("event", std::string()), args.value("payload", shell::Json()));
    if (sent) {
      call.responder.resolve(nullptr);
    } else {
      call.responder.reject(sent.error().text());
    }
    return true;
  }
  if (call.command == "probe_toplevels") {
    call.responder.resolve(visible_toplevels().size());
    return true;
  }
  if (call.command == "probe_click") {
    double x = args.value("x", 0.0);
    double y = args.value("y", 0.0);
    guint modifiers = args.value("ctrl", false) ? GDK_CONTROL_MASK : 0;
    // The reply is resolved before the click is posted, so the page has its answer before the
    // click arrives from the backend loop.
    call.responder.resolve(nullptr);
    call.app.backend().post([x, y, modifiers] { click(x, y, modifiers); });
    return true;
  }
  if (call.command == "probe_close") {
    call.responder.resolve(nullptr);
    call.app.backend().post(request_close);
    return true;
  }
  if (call.command == "probe_dialog") {
    shell::MessageDialog dialog;
    dialog.kind = shell::MessageKind::warning;
    dialog.title = args.value("title", std::string());
    dialog.text = "A question from the probe.";
    // Without "ok", the dialog keeps its default buttons.
    if (args.contains("ok")) {
      dialog.buttons = shell::MessageButtons::ok_cancel(args.value("ok", std::string()),
                                                        args.value("cancel", std::string()));
    }
    // The responder and `seen` are shared, because the dialog callback runs later, after this call
    // has returned.
    auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
    auto seen = std::make_shared<shell::Json>(shell::Json::object());
    std::string pick = args.value("pick", std::string());
    // By the time a button is pressed, answer_dialog has already written the title and button
    // labels into `seen`, so the answer carries them with the result.
    call.app.backend().show_message_dialog(dialog, [responder, seen](bool confirmed) {
      shell::Json answer = *seen;
      answer["confirmed"] = confirmed;
      responder->resolve(answer);
    });
    // Posted so that the search for the dialog runs from the backend loop after
    // show_message_dialog has returned.
    call.app.backend().post([seen, pick] { answer_dialog(pick, *seen); });
    return true;
  }
  if (call.command == "probe_log") {
    say("PAGE " + args.value("line", std::string()));
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

// The application's own rules, with the probe's commands admitted exactly
// where the application's vcam_status is.
shell::CommandAuthority probe_authority(const shell::CommandAuthority& real) {
  shell::AccessPolicy policy = real.policy();
  auto model = policy.allowed.find("vcam_status");
  // Exits with the same code 2 that main uses for bad input.
  if (model == policy.allowed.end()) {
    std::cerr << "probe: the access policy lists no vcam_status\n";
    std::exit(2);
  }
  std::vector<shell::CommandGrant> grants = model->second;
  for (const char* command : {"probe_echo", "probe_emit", "probe_toplevels", "probe_click",
                              "probe_close", "probe_dialog", "probe_log"}) {
    // Each probe command gets its own copy of vcam_status's grants, and the manifests pass through
    // unchanged.
    policy.allowed[command] = grants;
  }
  return shell::CommandAuthority(real.manifests(), std::move(policy));
}

// The tray menu: the item ids are what on_menu_event receives, and only "open" and "quit" act on
// them.
shell::Menu probe_menu() {
  shell::Menu menu;
  (void)menu.append(*shell::menu_item("info", "Probe status", false));
  (void)menu.append(shell::Separator{});
  shell::Submenu choices{"choices", "Choices", true, {}};
  (void)choices.append(shell::CheckMenuItem{"choice:", "None", true, true});
  (void)choices.append(shell::CheckMenuItem{"choice:a_b", "A_b", true, false});
  (void)menu.append(std::move(choices));
  (void)menu.append(shell::Separator{});
  (void)menu.append(*shell::menu_item("open", "Open Probe", true));
  (void)menu.append(*shell::menu_item("quit", "Quit Probe", true, "CmdOrCtrl+Q"));
  return menu;
}

}  // namespace

int main() {
  const char* page = std::getenv("NEVATRO_PROBE_URL");
  const char* identifier = std::getenv("NEVATRO_PROBE_ID");
  // Both variables are required, and a missing one exits with 2 before any GTK or shell setup
  // happens.
  if (!page || !identifier) {
    std::cerr << "usage: NEVATRO_PROBE_URL=<page> NEVATRO_PROBE_ID=<identifier> shell_probe\n";
    return 2;
  }
  auto address = url::parse(page);
  if (!address) {
    std::cerr << "probe: NEVATRO_PROBE_URL is not a URL\n";
    return 2;
  }

  shell::AppContext context = app_config::build_app_context(app_config::embedded_asset_table());
  // A second probe started with the same identifier reaches the single-instance callback below
  // instead of starting on its own.
  context.config.identifier = identifier;  // its own single-instance name
  context.authority = probe_authority(context.authority);

  // Does nothing when no window labelled "main" exists.
  auto show_main = [](const shell::AppHandle& app) {
    if (auto window = app.window("main")) {
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_focus();
    }
  };

  auto builder = shell::Builder::new_with_backend(shell::gtk::make_gtk_backend());
  builder.plugin(shell::single_instance::init(
      [show_main](const shell::AppHandle& app, std::vector<std::string>, std::string) {
        show_main(app);
        GtkWindow* window = probe_window();
        // Reports visibility after show_main has run, so a window that was hidden by a close
        // should report 1 here.
        say(std::string("SECOND_INSTANCE visible=") +
            (window && gtk_widget_get_visible(GTK_WIDGET(window)) ? "1" : "0"));
      }));
  // As in the program: its link script turns new-window clicks into a call
  // that the policy refuses.
  builder.plugin(shell::opener::init());
  builder.invoke_handler(handle_probe_command);
  builder.on_window_event([](const shell::Window& window, shell::WindowEvent& event) {
    // Only the main window's close requests are intercepted, and they become a hide, so the
    // process keeps running with the window hidden.
    if (event.kind != shell::WindowEvent::Kind::close_requested || window.label() != "main")
      return;
    event.prevent_close();
    (void)window.hide();
    GtkWindow* gtk_window = probe_window();
    say(std::string("CLOSE_PREVENTED visible=") +
        (gtk_window && gtk_widget_get_visible(GTK_WIDGET(gtk_window)) ? "1" : "0"));
  });
  // Runs once the app is built: it creates the window, then the tray, then hooks page reporting,
  // and prints READY last so that the driver starts only when all of these are in place.
  builder.setup([address = *address, show_main](const shell::AppHandle& app) -> shell::Result<> {
    auto window =
        shell::WindowBuilder(app, "main", shell::WebviewUrl::external(address))
            .title("Probe")
            .inner_size(1000, 700)
            .min_inner_size(400, 300)
            .user_agent("NevatroProbe/1.0")
            .on_new_window([](const url::Url& requested, const shell::NewWindowFeatures&) {
              say("NEW_WINDOW " + requested.href());
              return shell::NewWindowResponse::deny;
            })
            .build();
    if (!window)
      return std::unexpected(window.error());
    shell::TrayIconBuilder tray("main");
    tray.tooltip("Nevatro Probe").menu(probe_menu());
    // The tray gets an icon only when the application has a default window icon.
    if (app.default_window_icon())
      tray.icon(*app.default_window_icon());
    tray.on_menu_event([show_main](const shell::AppHandle& handle, std::string_view item) {
      say("TRAY " + std::string(item));
      if (item == "open")
        show_main(handle);
      if (item == "quit")
        handle.exit(0);
    });
    auto icon = tray.build(app);
    if (!icon)
      return std::unexpected(icon.error());
    report_page_changes();
    say("READY");
    return {};
  });

  auto app = builder.build(std::move(context));
  if (!app) {
    std::cerr << "probe: " << app.error().text() << "\n";
    return 1;
  }
  // The exit code is printed as 0 when the exit event carries none, and the run's code becomes the
  // process's exit status.
  int code = app->run_return([](const shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit)
      say("EXIT " + std::to_string(event.code.value_or(0)));
  });
  return code;
}
