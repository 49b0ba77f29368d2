// Message dialogs (GtkMessageDialog) with the system's or custom button
// labels. Main thread only; the answer arrives through a callback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell::gtk {

struct MessageDialogSpec {
  enum class Kind { info, warning, error };
  Kind kind = Kind::info;
  std::string title;
  std::string text;
  // Labels of the buttons, the confirming one first; empty: one OK button
  // with the system's own label.
  std::vector<std::string> buttons;
};

// Shows the dialog without waiting. `on_answer` gets the index of the picked
// button (0 is the confirming one), or none when the dialog was closed
// without a choice. Called once, on the main thread.
void show_message_dialog(const MessageDialogSpec& spec,
                         std::function<void(std::optional<int>)> on_answer);

}  // namespace shell::gtk
