#pragma once
// One shell window: its GTK toplevel, its web view and what the shell tracks about them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace webshell {

struct Window {
  std::uint64_t id;
  std::string label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
  bool configured = false;
  // The last button press in the page, for a drag the page asks for afterwards.
  guint press_button = 0;
  gdouble press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

// Scheme, host and port of a URL, lower-cased; empty when it has no host (about:, data:, ...).
std::string origin_of(const char* url);

}  // namespace webshell
