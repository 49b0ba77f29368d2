// The tray's menu exported over the dbusmenu protocol by our own object. A
// replacement is one pass over the new menu into a flat table, and the host
// reads the layout when it shows the menu: long menus stay cheap to replace
// (GtkMenu widgets exported through libdbusmenu grow quadratically).
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/backends/gtk/tray_icon.hpp"

namespace shell::gtk {

class DbusMenu {
 public:
  using PickHandler = std::function<void(const std::string&)>;

  // Exports an empty menu at `object_path` on the session bus; without a bus
  // the menu is kept but reaches nobody. A click on an enabled item calls
  // `on_pick` with its id.
  DbusMenu(std::string object_path, PickHandler on_pick);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Replaces the whole menu and tells the host its layout changed.
  void set(const std::vector<MenuNode>& nodes);

  const std::string& object_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The object that makes an AppIndicator advertise `object_path` as its menu
// without exporting a menu of its own there (a GObject reference the caller
// owns, to set as the indicator's "dbus-menu-server").
void* menu_path_advertiser(const std::string& object_path);

}  // namespace shell::gtk
