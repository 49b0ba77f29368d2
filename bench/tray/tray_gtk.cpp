// The GTK tray's menu replacement with a long persona submenu. Needs a display
// and a session bus: dbus-run-session -- xvfb-run -a bench_tray_gtk
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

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
  auto tray =
      shell::gtk::TrayIcon::create("bench", "Bench", std::nullopt, {}, [](const std::string&) {});
  if (!tray) {
    state.SkipWithError(tray.error().c_str());
    return;
  }
  const auto nodes = menu(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    (*tray)->set_menu(nodes);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}
BENCHMARK(SetMenu)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv))
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
