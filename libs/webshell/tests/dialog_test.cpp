// The updater's own dialog, on a real display (skipped without one; the shell tests run it
// under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webshell/update.hpp>

#include <optional>

namespace {

// Pumps pending GTK events and scans the toplevels for a visible message dialog, for up to 200
// rounds, because the dialog only shows once the main loop has run; returns nullptr if none
// appears.
GtkWidget* open_dialog() {
  GtkWidget* found = nullptr;
  for (int i = 0; i < 200 && !found; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    // gtk_window_list_toplevels returns a new list without referencing the windows, so only the
    // list itself is freed.
    g_list_free(all);
  }
  return found;
}

TEST(UpdateDialog, ShowsTheQuestionAndReportsTheAnswer) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  using namespace webshell::update;
  struct Case {
    int response;
    bool answer;
  } cases[] = {
      {GTK_RESPONSE_YES, true}, {GTK_RESPONSE_NO, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
  for (const auto& c : cases) {
    std::optional<bool> answer;
    std::string text = question_text("Orvalis", "1.3.0", "1.2.4", "Notes");
    ask_with_dialog(question_title("Orvalis"), text, [&](bool yes) { answer = yes; });
    GtkWidget* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)),
                 "A new version of Orvalis is available! ");
    gchar* shown = nullptr;
    // The "text" property hands back a newly allocated copy, which is why it is freed after the
    // comparison.
    g_object_get(dialog, "text", &shown, nullptr);
    EXPECT_EQ(std::string(shown), text);
    g_free(shown);
    // Answers as the user would, then runs the loop so the response handler delivers the callback
    // and closes the dialog.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    while (gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(open_dialog(), nullptr) << "the dialog goes away with the answer";
  }
}

}  // namespace
