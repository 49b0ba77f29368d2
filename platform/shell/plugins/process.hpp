// Process: commands "plugin:process|exit" {"code": integer} and
// "plugin:process|restart", both through the shell (AppHandle::exit, restart).
#pragma once

#include <memory>

#include "platform/shell/core/app.hpp"

namespace shell::process {

std::unique_ptr<Plugin> init();

}  // namespace shell::process
