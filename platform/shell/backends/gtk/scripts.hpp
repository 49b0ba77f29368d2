// Scripts of the GTK backend itself, compiled in.
#pragma once

#include <string_view>

namespace shell::gtk {

// The relay that runs in the shell's own script world (relay.js).
std::string_view relay_script();

}  // namespace shell::gtk
