/*
 * Shows a StatusNotifierItem tray icon through AppIndicator and exports its menu through DbusMenu.
 * TrayIcon::create builds the indicator and points its dbus-menu-server property at an advertiser
 * for the DbusMenu path. It hands the indicator a placeholder GTK menu, installs the picture and
 * menu, and then activates the icon. Each picture is saved as a PNG under a fresh name in a
 * private temporary directory that serves as the icon theme path, and the previous file is
 * deleted. The menu handler is shared, so clearing it in the destructor silences menu events that
 * arrive late.
 */
#include "platform/shell/backends/gtk/tray_icon.hpp"

#include "platform/shell/backends/gtk/dbus_menu.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace shell::gtk {
namespace {

using PickHandler = std::function<void(const std::string&)>;

// Where the indicator exports itself; its menu sits below.
std::string menu_path(std::string_view id) {
  // D-Bus object path elements allow only ASCII letters, digits and '_', so every other character
  // becomes '_'; e.g. id "my-app.tray" gives "/org/ayatana/NotificationItem/my_app_tray/Menu".
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += plain ? c : '_';
  }
  return path + "/Menu";
}

}  // namespace

struct TrayIcon::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::unique_ptr<DbusMenu> menu;
  GtkWidget* placeholder_menu = nullptr;
  // Shared with the DbusMenu callback; the destructor empties the function it points to rather
  // than dropping the pointer.
  std::shared_ptr<PickHandler> on_menu_event;
  std::filesystem::path picture_dir;
  std::filesystem::path picture_file;
  // Incremented for each saved picture, so names run tray-1, tray-2, and so on.
  unsigned picture_serial = 0;

  void install_menu(const std::vector<MenuNode>& nodes) { menu->set(nodes); }

  void remove_picture_file() {
    if (!picture_file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(picture_file, ignored);
      picture_file.clear();
    }
  }

  // AppIndicator takes pictures by icon name from a theme path: each picture
  // is written there under a fresh name so that hosts reload it.
  void install_picture(const std::optional<TrayPicture>& picture) {
    // Pictures that are absent or whose byte count is not width × height × 4 are ignored and the
    // current icon stays; e.g. a 16×16 picture needs exactly 1024 bytes.
    if (!picture || picture->width <= 0 || picture->height <= 0 ||
        picture->rgba.size() != static_cast<std::size_t>(picture->width) *
                                    static_cast<std::size_t>(picture->height) * 4) {
      return;
    }
    // Created on the first valid picture and registered as the theme path only once. If creation
    // fails, this picture is skipped and a later call tries again.
    if (picture_dir.empty()) {
      GError* error = nullptr;
      char* dir = g_dir_make_tmp("nevatro-tray-XXXXXX", &error);
      if (!dir) {
        if (error)
          g_error_free(error);
        return;
      }
      picture_dir = dir;
      g_free(dir);
      app_indicator_set_icon_theme_path(indicator, picture_dir.c_str());
    }
    std::string name = "tray-" + std::to_string(++picture_serial);
    std::filesystem::path file = picture_dir / (name + ".png");
    GBytes* bytes = g_bytes_new(picture->rgba.data(), picture->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, picture->width, picture->height, picture->width * 4);
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    if (!saved)
      return;
    // The new name is set before the old file is deleted, so the host is never pointed at a
    // missing file. If saving failed, the previous picture and file stay as they were.
    app_indicator_set_icon_full(indicator, name.c_str(), id.c_str());
    remove_picture_file();
    picture_file = file;
  }
};

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    std::string id, std::optional<std::string> tooltip, std::optional<TrayPicture> picture,
    const std::vector<MenuNode>& menu, PickHandler on_menu_event) {
  // Ids that are not empty go to menu_path, which replaces any odd characters.
  if (id.empty())
    return std::unexpected("a tray icon needs an id");
  auto impl = std::make_unique<Impl>();
  impl->id = std::move(id);
  impl->on_menu_event = std::make_shared<PickHandler>(std::move(on_menu_event));
  impl->indicator =
      app_indicator_new(impl->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator)
    return std::unexpected("the tray icon could not be created");
  // The menu is ours, exported where the indicator's own would be; the
  // indicator only advertises its path.
  auto handler = impl->on_menu_event;
  impl->menu = std::make_unique<DbusMenu>(menu_path(impl->id), [handler](const std::string& item) {
    if (*handler)
      (*handler)(item);
  });
  // The indicator keeps its own reference through the object property, so ours is released right
  // after.
  GObject* advertiser = static_cast<GObject*>(menu_path_advertiser(impl->menu->object_path()));
  g_object_set(impl->indicator, "dbus-menu-server", advertiser, nullptr);
  g_object_unref(advertiser);
  // The indicator registers with the tray host only once it has a menu: an
  // empty one, never shown, as the host reads ours.
  impl->placeholder_menu = gtk_menu_new();
  // Sinks the floating reference, so the placeholder stays owned here until the destructor
  // releases it.
  g_object_ref_sink(impl->placeholder_menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->placeholder_menu));
  if (tooltip)
    app_indicator_set_title(impl->indicator, tooltip->c_str());
  impl->install_picture(picture);
  impl->install_menu(menu);
  // Activated last, so the icon first appears with its picture and menu already set.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() {
  *impl_->on_menu_event = nullptr;
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(impl_->indicator);
  impl_->menu.reset();
  if (impl_->placeholder_menu) {
    // Destroys the widget, then releases the reference taken by ref_sink.
    gtk_widget_destroy(impl_->placeholder_menu);
    g_object_unref(impl_->placeholder_menu);
  }
  impl_->remove_picture_file();
  // Removes the temporary directory along with any leftovers; errors are ignored.
  if (!impl_->picture_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->picture_dir, ignored);
  }
}

const std::string& TrayIcon::id() const {
  return impl_->id;
}

void TrayIcon::set_menu(const std::vector<MenuNode>& menu) {
  impl_->install_menu(menu);
}

void TrayIcon::set_tooltip(const std::optional<std::string>& tooltip) {
  // With no tooltip, the title is cleared to an empty string.
  app_indicator_set_title(impl_->indicator, tooltip ? tooltip->c_str() : "");
}

void TrayIcon::set_picture(const std::optional<TrayPicture>& picture) {
  impl_->install_picture(picture);
}

void TrayIcon::set_visible(bool visible) {
  app_indicator_set_status(impl_->indicator,
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace shell::gtk
