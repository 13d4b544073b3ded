// The start-failure alert as a GTK message dialog.

#include <gtk/gtk.h>

#include "base/error.h"
#include "shell/native_text.h"
#include "shell/window.h"

namespace corvane::shell {

void show_fatal(const Error& err) {
  // A second gtk_init_check answers true even when the first found no
  // display (after a failed window); a dialog then crashes the toolkit.
  if (!gtk_init_check() || gdk_display_get_default() == nullptr) return;
  std::string message = fatal_message(err);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", "Corvane");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, int, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }),
                   loop);
  g_signal_connect(dialog, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer l) -> gboolean {
                     g_main_loop_quit(static_cast<GMainLoop*>(l));
                     return FALSE;
                   }),
                   loop);
  gtk_window_present(GTK_WINDOW(dialog));
  g_main_loop_run(loop);
  gtk_window_destroy(GTK_WINDOW(dialog));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(loop);
}

}  // namespace corvane::shell
