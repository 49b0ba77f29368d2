/*
 * Shows a GTK message dialog without blocking and turns its response into an optional button index
 * for the caller's callback. show_message_dialog picks the message type, adds the custom labels in
 * reverse and allocates a DialogState that the signal connection owns. on_response converts the
 * response and destroys the dialog. When the connection is released, its destroy notify frees the
 * state and reports an empty answer, but only if on_response never took the callback.
 */
#include "platform/shell/backends/gtk/message_dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace shell::gtk {
namespace {

struct DialogState {
  std::function<void(std::optional<int>)> on_answer;
  int button_count = 0;
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  std::optional<int> answer;
  // Without custom labels the dialog has GTK's own OK button; its GTK_RESPONSE_OK maps to index 0,
  // and any other response leaves the answer empty.
  if (state->button_count == 0) {
    if (response == GTK_RESPONSE_OK)
      answer = 0;
  } else if (response >= 0 && response < state->button_count) {
    answer = response;
  }
  // Taken and cleared before destroying the dialog, so the destroy notify finds no callback and
  // sends no second answer.
  auto on_answer = std::move(state->on_answer);
  state->on_answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (on_answer)
    on_answer(answer);
}

}  // namespace

void show_message_dialog(const MessageDialogSpec& spec,
                         std::function<void(std::optional<int>)> on_answer) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (spec.kind == MessageDialogSpec::Kind::warning)
    type = GTK_MESSAGE_WARNING;
  if (spec.kind == MessageDialogSpec::Kind::error)
    type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
      spec.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Deleted only by the connection's destroy notify, not by on_response.
  auto* state = new DialogState{std::move(on_answer), static_cast<int>(spec.buttons.size())};
  // GTK lays buttons out from the left; the confirming button goes last, to the right.
  for (int i = static_cast<int>(spec.buttons.size()) - 1; i >= 0; --i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[static_cast<std::size_t>(i)].c_str(), i);
  }
  if (!spec.buttons.empty())
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), state,
      [](gpointer p, GClosure*) {
        auto* s = static_cast<DialogState*>(p);
        // Runs only when the dialog went away without a response, so the caller still hears back
        // once.
        if (s->on_answer)
          s->on_answer(std::nullopt);
        delete s;
      },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
}

}  // namespace shell::gtk
