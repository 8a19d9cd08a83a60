// The shell's windows: each a GTK toplevel holding a web view on the application's origin, with
// the page script injected, the window's events passed on and navigation kept at home.
// Everything here runs on the main thread unless it says otherwise.
#include "window.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app.hpp"
#include "bridge.hpp"

namespace webshell {

// Holds the WEBSHELL_CONFIG placeholder that page_script_for replaces.
extern const std::string_view page_script;  // page/webshell.js, generated

namespace {

// Values come from uname; its result is not checked, and a failure leaves the zero-filled struct.
json os_facts() {
  struct utsname u {};
  uname(&u);
  return {{"platform", "linux"}, {"type", u.sysname}, {"version", u.release}, {"arch", u.machine}};
}

std::string join_url(const std::string& base, const std::string& page) {
  if (page.starts_with("/")) return base + page;
  return base + "/" + page;
}

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

// Every view carries the core that made it, for the handlers of its window's signals.
constexpr const char* core_key = "webshell-core";

void attach_core(WebKitWebView* view, ShellCore& core) {
  g_object_set_data(G_OBJECT(view), core_key, &core);
}

ShellCore& core_of(WebKitWebView* view) {
  return *static_cast<ShellCore*>(g_object_get_data(G_OBJECT(view), core_key));
}

}  // namespace

std::string origin_of(const char* url) {
  if (!url) return {};
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  if (const char* host = g_uri_get_host(uri); host && *host) {
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    gchar* lower = g_ascii_strdown(host, -1);
    out = std::string(scheme) + "://" + lower + ":" + std::to_string(g_uri_get_port(uri));
    g_free(scheme);
    g_free(lower);
  }
  g_uri_unref(uri);
  return out;
}

// Queued onto the main thread; the result is whether post accepted the task, not whether a window
// was found. The label is copied because the view may not outlive the call.
bool ShellCore::close(std::string_view label) {
  return post([this, label = std::string(label)] {
    // Through the page, so its unload handlers run; the view's "close" destroys the window.
    if (Window* w = find(label)) webkit_web_view_try_close(w->view);
  });
}

bool ShellCore::show(std::string_view label) {
  return post([this, label = std::string(label)] {
    if (Window* w = find(label)) {
      gtk_widget_show(w->widget);
      gtk_window_present(GTK_WINDOW(w->widget));
    }
  });
}

// ---- windows --------------------------------------------------------------------------------

namespace {

// The page script with this run's token, the window's label and the system facts filled in.
std::string page_script_for(const ShellCore& core, const std::string& label) {
  json cfg = {{"token", core.token}, {"label", label}, {"os", os_facts()}};
  std::string source(page_script);
  // The script must contain the placeholder, or find returns npos and replace throws
  // std::out_of_range.
  source.replace(source.find("WEBSHELL_CONFIG"), std::string_view("WEBSHELL_CONFIG").size(),
                 dump(cfg));
  return source;
}

// Where the page script may run. User-script patterns know no ports: scheme and host only.
std::string script_pattern(const std::string& base_url) {
  std::string allowed = base_url + "/*";
  if (GUri* uri = g_uri_parse(base_url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    allowed = std::string(g_uri_get_scheme(uri)) + "://" +
              (g_uri_get_host(uri) ? g_uri_get_host(uri) : "") + "/*";
    g_uri_unref(uri);
  }
  return allowed;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Window* w = window_of(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are ignored.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  // core_of works only because make_view attached the core to this view.
  core_of(w->view).on_message(*w, message);
}

// The page script injected into the window's pages, and its messages routed to the bridge.
WebKitUserContentManager* content_manager_for(ShellCore& core, Window& w) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string source = page_script_for(core, w.label);
  std::string allowed = script_pattern(core.base_url);
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // &w stays valid while the window lives because windows holds unique_ptrs, and the Window does
  // not move when the vector grows.
  g_signal_connect(ucm, "script-message-received::webshell", G_CALLBACK(on_script_message), &w);
  // The handler name matches the signal detail above.
  webkit_user_content_manager_register_script_message_handler(ucm, "webshell");
  return ucm;
}

void make_view(ShellCore& core, Window& w) {
  WebKitUserContentManager* ucm = content_manager_for(core, w);
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context,
                                        "user-content-manager", ucm, "is-controlled-by-automation",
                                        core.automation ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(ucm);
  // Must follow creating the view and come before any signal connection, since every handler
  // reaches the core through it.
  attach_core(w.view, core);
}

// The GTK toplevel as the configuration describes it, holding the view.
void make_toplevel(Window& w, const WindowConfig& wc) {
  // Needs w.view already made: the transparent branch sets its background and the view is added at
  // the end.
  w.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w.widget);
  if (wc.title) gtk_window_set_title(gw, wc.title->c_str());
  gtk_window_set_default_size(gw, wc.width, wc.height);
  // A fixed window is pinned by its size request at width by height; min_size applies only when
  // resizing is allowed.
  if (!wc.resizable) {
    gtk_window_set_resizable(gw, FALSE);
    gtk_widget_set_size_request(w.widget, wc.width, wc.height);
  } else if (wc.min_size) {
    gtk_widget_set_size_request(w.widget, wc.min_size->first, wc.min_size->second);
  }
  gtk_window_set_decorated(gw, wc.decorations);
  // Transparency needs all three: an RGBA visual when the screen has one, app-paintable, and a
  // clear view background.
  if (wc.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.widget)))
      gtk_widget_set_visual(w.widget, rgba);
    gtk_widget_set_app_paintable(w.widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_window_set_keep_above(gw, wc.always_on_top);
  if (wc.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(gw, wc.focus);
  gtk_container_add(GTK_CONTAINER(w.widget), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
}

// ---- the toplevel's signals

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  Window* w = window_of(data);
  auto& core = core_of(w->view);
  bool first = !w->configured;
  // The first configure event reports both Resized and Moved.
  bool resized = first || e->width != w->width || e->height != w->height;
  bool moved = first || e->x != w->x || e->y != w->y;
  w->configured = true;
  // Stored so later configure events can be compared and focus events can report the geometry.
  w->x = e->x, w->y = e->y, w->width = e->width, w->height = e->height;
  if (resized) core.notify(*w, {WindowEventKind::Resized, e->x, e->y, e->width, e->height});
  if (moved) core.notify(*w, {WindowEventKind::Moved, e->x, e->y, e->width, e->height});
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  Window* w = window_of(data);
  auto& core = core_of(w->view);
  bool in = e->in != 0;
  core.notify(*w, {in ? WindowEventKind::Focused : WindowEventKind::Blurred, w->x, w->y, w->width,
                   w->height});
  // Besides the shell event, the page itself is told of the focus change.
  core.send(*w, {{"focused", in}});
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Window* w = window_of(data);
  core_of(w->view).notify(*w, {WindowEventKind::CloseRequested, w->x, w->y, w->width, w->height});
  webkit_web_view_try_close(w->view);
  // TRUE stops GTK from destroying the window. Closing goes through the page, and the view's
  // "close" destroys the widget.
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Window* w = window_of(data);
  auto& core = core_of(w->view);
  core.notify(*w, {WindowEventKind::Destroyed, w->x, w->y, w->width, w->height});
  {
    // labels is changed under core.mutex, unlike windows.
    std::lock_guard lock(core.mutex);
    core.labels.erase(w->label);
  }
  // This frees the Window, so w must not be used after this line.
  std::erase_if(core.windows, [&](const auto& p) { return p.get() == w; });
  // Leaves the main loop when the last window is gone, but only if one is running.
  if (core.windows.empty() && gtk_main_level() > 0) gtk_main_quit();
}

void connect_window_events(Window& w) {
  g_signal_connect(w.widget, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.widget, "focus-in-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.widget, "focus-out-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.widget, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.widget, "destroy", G_CALLBACK(on_destroy), &w);
}

// ---- the view's signals

void on_view_close(WebKitWebView*, gpointer data) { gtk_widget_destroy(window_of(data)->widget); }

// Records the button, root coordinates and time of the latest press in the view; returning FALSE
// lets the view handle it too.
gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  Window* w = window_of(data);
  w->press_button = e->button;
  w->press_x = e->x_root, w->press_y = e->y_root;
  w->press_time = e->time;
  return FALSE;
}

// The window stays on the application's origin; a user's way to a secure site elsewhere goes to
// the system's browser.
gboolean decide_navigation(ShellCore& core, WebKitPolicyDecision* d) {
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves navigation within the same origin to WebKit's default.
  if (origin_of(target) == core.base_origin) return FALSE;
  std::string url = target ? target : "";
  std::string error;
  // Only an https link the user chose, and not a redirect, is opened in the browser; every other
  // off-origin navigation is dropped silently.
  if (url.starts_with("https://") && webkit_navigation_action_is_user_gesture(action) &&
      !webkit_navigation_action_is_redirect(action) && !core.launch(url, &error))
    std::fprintf(stderr, "%s\n", error.c_str());
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Links that ask for a new window go to the system's handler, never a new view.
gboolean decide_new_window(ShellCore& core, WebKitPolicyDecision* d) {
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  // Only link clicks are passed on; other new-window requests, such as one from script, are only
  // dropped.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool wanted = url.starts_with("http://") || url.starts_with("https://") ||
                  url.starts_with("mailto:") || url.starts_with("tel:");
    std::string error;
    if (wanted && !core.launch(url, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return decide_navigation(core_of(view), d);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return decide_new_window(core_of(view), d);
  // Other decision types, such as responses, get the default handling.
  return FALSE;
}

void connect_view_events(Window& w) {
  g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  // No data is passed: the handler reaches the core through the view.
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace

void ShellCore::create_window(const WindowConfig& wc) {
  auto win = std::make_unique<Window>();
  Window* w = win.get();
  // Each window gets the next id from the counter.
  w->id = next_window++;
  w->label = wc.label;
  // The view comes first because make_toplevel uses it.
  make_view(*this, *w);
  make_toplevel(*w, wc);
  connect_window_events(*w);
  connect_view_events(*w);
  {
    std::lock_guard lock(mutex);
    labels.insert(w->label);
  }
  windows.push_back(std::move(win));
  // Loading starts only after the signals are connected, so the first navigation already goes
  // through decide_policy.
  webkit_web_view_load_uri(w->view, join_url(base_url, wc.url).c_str());
  // A hidden window can be shown later with show.
  if (wc.visible) gtk_widget_show(w->widget);
}

}  // namespace webshell
