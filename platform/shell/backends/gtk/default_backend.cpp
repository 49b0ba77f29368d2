// The program's backend: linked only by executables that show real windows.
#include "platform/shell/backends/gtk/gtk_backend.hpp"

namespace shell {

std::shared_ptr<Backend> make_default_backend() {
  return gtk::make_gtk_backend();
}

}  // namespace shell
