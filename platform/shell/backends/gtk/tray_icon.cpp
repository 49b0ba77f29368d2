#include "platform/shell/backends/gtk/tray_icon.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <utility>

namespace shell::gtk {
namespace {

using PickHandler = std::function<void(const std::string&)>;

struct ItemData {
  std::shared_ptr<PickHandler> on_pick;
  std::string id;
  bool enabled = true;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (!item->enabled || !item->on_pick || !*item->on_pick)
    return;
  (*item->on_pick)(item->id);
}

void append_nodes(GtkMenuShell* shell, GtkAccelGroup* accelerators,
                  const std::vector<MenuNode>& nodes, const std::shared_ptr<PickHandler>& on_pick) {
  gtk_menu_set_accel_group(GTK_MENU(shell), accelerators);
  for (const auto& node : nodes) {
    GtkWidget* widget = nullptr;
    switch (node.kind) {
      case MenuNode::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuNode::Kind::submenu: {
        widget = gtk_menu_item_new_with_label(node.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        append_nodes(GTK_MENU_SHELL(submenu), accelerators, node.children, on_pick);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
      case MenuNode::Kind::check:
        widget = gtk_check_menu_item_new_with_label(node.text.c_str());
        // Set before the handler is connected: building is not a pick.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
        break;
      case MenuNode::Kind::item:
        widget = gtk_menu_item_new_with_label(node.text.c_str());
        break;
    }
    if (node.kind != MenuNode::Kind::separator) {
      gtk_widget_set_sensitive(widget, node.enabled);
      if (node.accelerator) {
        // dbusmenu exports a shortcut only through the item's accelerator
        // path; a plain accelerator label would show nothing to the host.
        // One path per key combination keeps the process-wide map bounded
        // across menu rebuilds.
        std::string path = "<Nevatro>/tray/" + std::to_string(node.accelerator->key) + "-" +
                           std::to_string(node.accelerator->modifiers);
        gtk_accel_map_add_entry(path.c_str(), node.accelerator->key,
                                static_cast<GdkModifierType>(node.accelerator->modifiers));
        gtk_menu_item_set_accel_path(GTK_MENU_ITEM(widget), path.c_str());
      }
      if (node.kind != MenuNode::Kind::submenu) {
        auto* data = new ItemData{on_pick, node.id, node.enabled};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_item_activate), data,
            [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
      }
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

void* build_gtk_menu(const std::vector<MenuNode>& nodes, PickHandler on_pick) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  append_nodes(GTK_MENU_SHELL(menu), accelerators, nodes,
               std::make_shared<PickHandler>(std::move(on_pick)));
  g_object_unref(accelerators);  // the menus hold it
  return menu;
}

struct TrayIcon::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::shared_ptr<PickHandler> on_menu_event;
  std::filesystem::path picture_dir;
  std::filesystem::path picture_file;
  unsigned picture_serial = 0;

  void install_menu(const std::vector<MenuNode>& nodes) {
    auto handler = on_menu_event;
    auto* built = static_cast<GtkWidget*>(build_gtk_menu(nodes, [handler](const std::string& item) {
      if (*handler)
        (*handler)(item);
    }));
    app_indicator_set_menu(indicator, GTK_MENU(built));
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    menu = built;
  }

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
    if (!picture || picture->width <= 0 || picture->height <= 0 ||
        picture->rgba.size() != static_cast<std::size_t>(picture->width) *
                                    static_cast<std::size_t>(picture->height) * 4) {
      return;
    }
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
    app_indicator_set_icon_full(indicator, name.c_str(), id.c_str());
    remove_picture_file();
    picture_file = file;
  }
};

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    std::string id, std::optional<std::string> tooltip, std::optional<TrayPicture> picture,
    const std::vector<MenuNode>& menu, PickHandler on_menu_event) {
  if (id.empty())
    return std::unexpected("a tray icon needs an id");
  auto impl = std::make_unique<Impl>();
  impl->id = std::move(id);
  impl->on_menu_event = std::make_shared<PickHandler>(std::move(on_menu_event));
  impl->indicator =
      app_indicator_new(impl->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator)
    return std::unexpected("the tray icon could not be created");
  if (tooltip)
    app_indicator_set_title(impl->indicator, tooltip->c_str());
  impl->install_picture(picture);
  impl->install_menu(menu);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() {
  *impl_->on_menu_event = nullptr;
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(impl_->indicator);
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  impl_->remove_picture_file();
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
