// The page bridge: messages to and from the pages, the operations a page may ask for, page
// promises and events. Everything here runs on the main thread unless it says otherwise.
#include "bridge.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "app.hpp"
#include "webshell/utf8.hpp"

namespace webshell {

// Compact output that keeps non-ASCII as is; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives an empty string both for a missing key and for a non-string value; callers treat that
// empty string as absent, as when args or payload become null.
std::string string_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- page messages --------------------------------------------------------------------------

void ShellCore::send(Window& w, const json& message) {
  // Whatever a foreign page defines under the receiver's name gets nothing.
  if (!shows_own_page(w)) return;
  // The guard makes the script do nothing on a page without the receiver; the message is inlined
  // as a JSON literal.
  std::string script =
      "window.__webshell_receive&&window.__webshell_receive(" + dump(message) + ")";
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Replies are keyed by window id, so a reply for a window closed meanwhile is dropped. The page
// gets reply, ok and either value or error, with the text forced to valid UTF-8.
void ShellCore::reply(const Request& r, bool ok, const std::string& text) {
  Window* w = find(r.window);
  if (!w) return;  // the window is gone; nobody waits for this
  json m = {{"reply", r.id}, {"ok", ok}};
  m[ok ? "value" : "error"] = to_valid_utf8(text);
  send(*w, m);
}

void ShellCore::deliver_page_event(const std::string& event, const std::string& payload) {
  // The listener functions are copied under the lock and run after it is released, so a listener
  // may call listen or unlisten without deadlocking on the non-recursive mutex.
  std::vector<std::function<void(std::string)>> targets;
  {
    std::lock_guard lock(mutex);
    for (const auto& l : listeners)
      if (l.event == event) targets.push_back(l.fn);
  }
  for (auto& fn : targets) {
    // A failing listener must not take the event loop, or the other listeners, with it.
    try {
      fn(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "listener of %s failed: %s\n", event.c_str(), e.what());
    }
  }
  // Native listeners run first; then every window showing its own page gets the event.
  broadcast({{"event", event}, {"payload", payload}});
}

void ShellCore::on_message(Window& w, const std::string& text) {
  // Parsing without exceptions yields a discarded value on bad text, which fails the object test
  // below.
  json msg = json::parse(text, nullptr, false);
  // Only pages that got this run's script carry the token; anything else is ignored.
  if (!msg.is_object() || string_of(msg, "token") != token || !shows_own_page(w)) return;
  std::string op = string_of(msg, "op");
  Request r{w.id, string_of(msg, "id")};
  GtkWindow* gw = GTK_WINDOW(w.widget);

  if (op == "invoke") {
    auto self = shared_from_this();
    std::weak_ptr<ShellCore> weak = self;
    // The resolver holds only a weak reference, so a pending command does not keep the core alive.
    // Settling may happen on any thread, so the reply is posted to the main-thread queue.
    PagePromise resolver([weak, r](bool ok, std::string value) {
      if (auto core = weak.lock())
        core->post([core, r, ok, value = std::move(value)] { core->reply(r, ok, value); });
    });
    if (!command_handler) return resolver.reject("no commands are registered");
    std::string args = string_of(msg, "args");
    command_handler(
        Invocation{string_of(msg, "cmd"), args.empty() ? "null" : args, handle_of(w), resolver});
  } else if (op == "emit") {
    std::string event = string_of(msg, "event"), payload = string_of(msg, "payload");
    // The page's promise is answered before the native listeners run.
    reply(r, true, "null");
    deliver_page_event(event, payload.empty() ? "null" : payload);
  } else if (op == "sidecar.execute") {
    sidecar_execute(r, msg);
  } else if (op == "sidecar.spawn") {
    sidecar_spawn(r, msg);
  } else if (op == "sidecar.write") {
    sidecar_write(r, msg);
  } else if (op == "sidecar.kill") {
    sidecar_kill(r, msg);
  } else if (op == "clipboard.writeText") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                           string_of(msg, "text").c_str(), -1);
    reply(r, true, "null");
  } else if (op == "clipboard.readText") {
    struct Pending {
      ShellCore* core;
      Request r;
    };
    // The text arrives asynchronously. Pending carries the request to the callback, which frees it
    // through the unique_ptr; a null text, such as when the clipboard holds no text, answers null.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          p->core->reply(p->r, true, text ? dump(json(to_valid_utf8(text))) : "null");
        },
        new Pending{this, r});
  } else if (op == "window.minimize") {
    gtk_window_iconify(gw);
    reply(r, true, "null");
  } else if (op == "window.toggleMaximize") {
    if (gtk_window_is_maximized(gw))
      gtk_window_unmaximize(gw);
    else
      gtk_window_maximize(gw);
    reply(r, true, "null");
  } else if (op == "window.close") {
    // The reply goes out first, while find can still locate the window it needs.
    reply(r, true, "null");
    webkit_web_view_try_close(w.view);
  } else if (op == "window.startDragging") {
    // A press_button of zero means no press was recorded; then no drag starts, but the page still
    // gets a success reply.
    if (w.press_button)
      gtk_window_begin_move_drag(gw, static_cast<gint>(w.press_button),
                                 static_cast<gint>(w.press_x), static_cast<gint>(w.press_y),
                                 w.press_time);
    reply(r, true, "null");
  } else if (op == "open") {
    open_url(r, string_of(msg, "url"));
  } else {
    reply(r, false, "unknown operation " + op);
  }
}

// ---- links ----------------------------------------------------------------------------------

bool ShellCore::launch(const std::string& url, std::string* error) {
  // Without a configured scope, no URL may be opened.
  if (!scope || !scope->allows(url)) {
    *error = "url not allowed: " + url;
    return false;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    *error = err->message;
    g_error_free(err);
    return false;
  }
  return true;
}

void ShellCore::open_url(const Request& r, const std::string& url) {
  std::string error;
  if (launch(url, &error))
    reply(r, true, "null");
  else
    reply(r, false, error);
}

// ---- page events ----------------------------------------------------------------------------

bool PageEvents::emit(std::string_view event, std::string payload_json) const {
  // Unlike deliver_page_event, this reaches only the pages, not native listeners, and runs on the
  // main thread through the queue; the result is whatever post returns.
  return core_->post([core = core_, event = std::string(event), payload = std::move(payload_json)] {
    core->broadcast({{"event", event}, {"payload", payload}});
  });
}

PageEvents::ListenerId PageEvents::listen(std::string event,
                                          std::function<void(std::string)> fn) const {
  std::lock_guard lock(core_->mutex);
  // Ids come from a counter advanced under the lock, so each listen gets a fresh id.
  ListenerId id = core_->next_listener++;
  core_->listeners.push_back({id, std::move(event), std::move(fn)});
  return id;
}

void PageEvents::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  // An unknown or already removed id leaves the list unchanged.
  std::erase_if(core_->listeners, [&](const ShellCore::Listener& l) { return l.id == id; });
}

}  // namespace webshell
