// The GTK tray's menu replacement with a long persona submenu. Needs a display
// and a session bus: dbus-run-session -- xvfb-run -a bench_tray_gtk
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/shell/backends/gtk/dbus_menu.hpp"
#include "platform/shell/backends/gtk/tray_icon.hpp"

namespace {

using shell::gtk::MenuNode;

MenuNode node(MenuNode::Kind kind, std::string id, std::string text, bool checked = false) {
  MenuNode out;
  out.kind = kind;
  out.id = std::move(id);
  out.text = std::move(text);
  out.checked = checked;
  return out;
}

// Item ids are "persona:p<i>", and only p3 is checked, so a list of three or fewer has nothing
// checked.
std::vector<MenuNode> menu(int personas) {
  std::vector<MenuNode> nodes;
  nodes.push_back(node(MenuNode::Kind::item, "info", "Session: live"));
  MenuNode submenu = node(MenuNode::Kind::submenu, "personas", "Persona");
  for (int i = 0; i < personas; ++i) {
    submenu.children.push_back(node(MenuNode::Kind::check, "persona:p" + std::to_string(i),
                                    "Persona " + std::to_string(i), i == 3));
  }
  nodes.push_back(std::move(submenu));
  nodes.push_back(node(MenuNode::Kind::item, "quit", "Quit Nevatro"));
  return nodes;
}

void SetMenu(benchmark::State& state) {
  // The tray is made once, outside the timed loop, so only set_menu and the work it queues are
  // measured.
  auto tray =
      shell::gtk::TrayIcon::create("bench", "Bench", std::nullopt, {}, [](const std::string&) {});
  if (!tray) {
    state.SkipWithError(tray.error().c_str());
    return;
  }
  const auto nodes = menu(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    (*tray)->set_menu(nodes);
    // Runs every pending source of the default context without blocking, so each timed pass
    // includes the work set_menu scheduled.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}
BENCHMARK(SetMenu)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the tray host does when it shows the menu: GetLayout of the whole
// menu. The host is a thread with its own bus connection, so the CPU time
// (this thread's) is the answer's: the layout built and sent.
void ShowMenu(benchmark::State& state) {
  const auto personas = static_cast<std::size_t>(state.range(0));
  shell::gtk::DbusMenu exported("/bench/menu", [](const std::string&) {});
  exported.set(menu(static_cast<int>(personas)));
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // The host gets a private connection of its own, so GetLayout is a real round trip through the
  // bus daemon instead of a call on the shared connection.
  GDBusConnection* host =
      address
          ? g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error)
          : nullptr;
  g_free(address);
  // The call is addressed to the unique name of the process's shared session connection.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!host || !own) {
    // The error may come from the address lookup or from the private connection; when only the
    // shared connection failed it is null, hence the fallback text.
    state.SkipWithError(error ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  const std::string name = g_dbus_connection_get_unique_name(own);
  for (auto _ : state) {
    std::atomic<bool> done = false;
    bool complete = false;
    // The reader blocks in the call while this thread keeps the default main context turning, so
    // whatever answers on this process's side can be dispatched.
    std::thread reader([&] {
      // A parent of 0 with a depth of -1 and no property names asks for the whole tree from the
      // root with every property; the reply is (revision, root layout).
      GVariant* reply = g_dbus_connection_call_sync(
          host, name.c_str(), "/bench/menu", "com.canonical.dbusmenu", "GetLayout",
          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
          G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        GVariant* submenu = nullptr;
        // Takes the root's children; index 1 among them is the persona submenu, since menu() puts
        // the info item first.
        g_variant_get_child(reply, 1, "(ia{sv}@av)", nullptr, nullptr, &submenu);
        GVariant* boxed = g_variant_get_child_value(submenu, 1);
        GVariant* items = g_variant_get_variant(boxed);
        // Unboxes that submenu and takes its own children; their count must equal the persona
        // count, or the layout is incomplete.
        GVariant* children = g_variant_get_child_value(items, 2);
        complete = g_variant_n_children(children) == personas;
        for (GVariant* v : {children, items, boxed, submenu, reply})
          g_variant_unref(v);
      }
      // `done` is set after `complete` is written, and the wakeup makes the blocking iteration
      // below return even when no other event comes.
      done = true;
      g_main_context_wakeup(nullptr);
    });
    // TRUE blocks until some source is dispatched or the reader's wakeup arrives.
    while (!done)
      g_main_context_iteration(nullptr, TRUE);
    reader.join();
    if (!complete)
      state.SkipWithError("the layout lacks personas");
  }
  g_object_unref(own);
  g_object_unref(host);
}
BENCHMARK(ShowMenu)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a display GTK cannot start, and the program ends with 1 before any benchmark runs.
  if (!gtk_init_check(&argc, &argv))
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
