// A tray icon over the StatusNotifierItem protocol (AppIndicator) with its
// menu exported over dbusmenu (dbus_menu.hpp). Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::gtk {

// A key with its modifier mask, as GDK numbers them.
struct GdkAccelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
};

// The menu as the GTK side builds it.
struct MenuNode {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<GdkAccelerator> accelerator;
  std::vector<MenuNode> children;  // submenus only
};

struct TrayPicture {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

class TrayIcon {
 public:
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
      std::string id, std::optional<std::string> tooltip, std::optional<TrayPicture> picture,
      const std::vector<MenuNode>& menu, std::function<void(const std::string&)> on_menu_event);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const;
  void set_menu(const std::vector<MenuNode>& menu);
  void set_tooltip(const std::optional<std::string>& tooltip);
  void set_picture(const std::optional<TrayPicture>& picture);
  void set_visible(bool visible);

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
