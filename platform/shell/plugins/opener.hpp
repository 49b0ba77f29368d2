// Opens addresses with the system's default handler (no shell in between).
// Registers the record `shell::opener::Opener`; command "plugin:opener|open_url"
// {"url": text}; its page script turns clicks on links that target a new
// window (and Ctrl- or Shift-clicks on links) into that command.
#pragma once

#include <memory>
#include <string_view>

#include "platform/shell/core/app.hpp"

namespace shell::opener {

class Opener {
 public:
  explicit Opener(WeakAppHandle app) : app_(std::move(app)) {}
  // Any thread. Errors: the application is gone, or the system could not start
  // the handler.
  Result<> open_url(std::string_view address) const;

 private:
  WeakAppHandle app_;
};

std::unique_ptr<Plugin> init();

}  // namespace shell::opener
