/*
 * Asks a yes-or-no question in a modal, centered dialog kept above other windows, then calls
 * answer with true only for Yes; No or closing the dialog gives false. The answer function lives
 * on the heap and is deleted by the signal's destroy notify.
 */
#include <gtk/gtk.h>

#include "webshell/update.hpp"

namespace webshell::update {

void ask_with_dialog(const std::string& title, const std::string& text,
                     std::function<void(bool)> answer) {
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  using Answer = std::function<void(bool)>;
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        // Copied first, because destroying the dialog frees the heap function.
        Answer fn = *static_cast<Answer*>(data);  // the closure goes with the dialog
        gtk_widget_destroy(GTK_WIDGET(dialog));
        fn(response == GTK_RESPONSE_YES);
      }),
      new Answer(std::move(answer)),
      +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); }, GConnectFlags(0));
  gtk_widget_show(d);
}

}  // namespace webshell::update
