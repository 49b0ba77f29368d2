// The GTK 3 + WebKitGTK 4.1 backend of the shell: real windows and web views,
// a tray icon over StatusNotifierItem/dbusmenu, GTK message dialogs.
#pragma once

#include <memory>

#include "platform/shell/core/backend.hpp"

namespace shell::gtk {

std::shared_ptr<Backend> make_gtk_backend();

}  // namespace shell::gtk
