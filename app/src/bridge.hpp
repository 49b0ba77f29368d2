// The web app's six commands: dispatch and the command bodies.
#pragma once

#include "platform/shell/core/app.hpp"

namespace app {

// Routes the six commands; false (unanswered) for any other name. Main thread.
bool dispatch_command(shell::Invoke& call);

}  // namespace app
