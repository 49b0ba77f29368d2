// Message dialogs: kind, title, text, one OK button or two buttons with given
// labels. Registers the record `shell::dialog::Dialogs`.
#pragma once

#include <functional>
#include <memory>

#include "platform/shell/core/app.hpp"

namespace shell::dialog {

class Dialogs {
 public:
  explicit Dialogs(WeakAppHandle app) : app_(std::move(app)) {}

  // Any thread; returns at once. `on_answer` runs later on a thread of its
  // own: true only when the first (confirming) button was chosen.
  void show(MessageDialog dialog, std::function<void(bool confirmed)> on_answer) const;
  // Waits for the answer. Refused on the main thread (the loop that shows the
  // dialog would be blocked): an error, and no dialog.
  Result<bool> show_blocking(MessageDialog dialog) const;

 private:
  WeakAppHandle app_;
};

std::unique_ptr<Plugin> init();

}  // namespace shell::dialog
