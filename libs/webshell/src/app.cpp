// The GTK/WebKitGTK side of the shell: windows, the asset scheme, the page bridge and its
// operations. Everything here runs on the main thread unless it says otherwise.
#include "webshell/shell.hpp"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "webshell/scope.hpp"
#include "webshell/update.hpp"
#include "webshell/utf8.hpp"

namespace webshell {

extern const std::string_view page_script;  // page/webshell.js, generated

namespace {

using json = nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string random_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    out += buf;
  }
  return out;
}

json os_facts() {
  struct utsname u {};
  uname(&u);
  return {{"platform", "linux"}, {"type", u.sysname}, {"version", u.release}, {"arch", u.machine}};
}

// Scheme, host and port of a URL, lower-cased; empty when it has no host (about:, data:, ...).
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

std::string join_url(const std::string& base, const std::string& page) {
  if (page.starts_with("/")) return base + page;
  return base + "/" + page;
}

// One page promise per request; `id` is the page's own.
struct Request {
  std::uint64_t window;
  std::string id;
};

struct Child;

}  // namespace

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

struct AppHandle::Core : WindowManager, std::enable_shared_from_this<AppHandle::Core> {
  explicit Core(Config c) : config(std::move(c)) {}

  Config config;
  std::vector<App::SetupHook> setup_hooks;
  std::vector<App::WindowEventListener> window_listeners;
  App::CommandHandler command_handler;

  // Shared with other threads.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  bool stopped = false;
  std::set<std::string, std::less<>> labels;
  struct Listener {
    ListenerId id;
    std::string event;
    std::function<void(std::string)> fn;
  };
  std::vector<Listener> listeners;
  ListenerId next_listener = 1;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  std::uint64_t next_window = 1;
  std::string token = random_token();
  std::string base_url;
  std::string base_origin;  // origin_of(base_url): the only origin a window may show
  std::optional<LinkScope> scope;
  bool automation = false;
  std::size_t handed_to_automation = 0;
  std::map<int, std::shared_ptr<Child>> children;

  bool post(std::function<void()> fn);
  static gboolean drain(gpointer data);

  bool shows_own_page(const Window& w) const {
    return !base_origin.empty() && origin_of(webkit_web_view_get_uri(w.view)) == base_origin;
  }

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return labels.contains(label);
  }
  bool close(std::string_view label) override;
  bool show(std::string_view label) override;

  Window* find(std::uint64_t id) {
    for (auto& w : windows)
      if (w->id == id) return w.get();
    return nullptr;
  }
  Window* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  WindowHandle handle_of(const Window& w) { return WindowHandle(w.label, shared_from_this()); }

  void send(Window& w, const json& message);
  void broadcast(const json& message) {
    for (auto& w : windows) send(*w, message);
  }
  void reply(const Request& r, bool ok, const std::string& text);
  void notify(Window& w, WindowEvent e) {
    auto h = handle_of(w);
    for (auto& l : window_listeners) l(h, e);
  }
  void deliver_page_event(const std::string& event, const std::string& payload);

  void create_window(const WindowConfig& wc);
  void on_message(Window& w, const std::string& text);
  GSubprocess* start_sidecar(const Request& r, const json& msg);  // replies when it cannot
  Child* own_child(const Request& r, const json& msg);            // replies when there is none
  void sidecar_execute(const Request& r, const json& msg);
  void sidecar_spawn(const Request& r, const json& msg);
  void sidecar_write(const Request& r, const json& msg);
  void sidecar_kill(const Request& r, const json& msg);
  void open_url(const Request& r, const std::string& url);
  bool launch(const std::string& url, std::string* error);
  const SidecarConfig* sidecar(const std::string& name) const {
    for (const auto& s : config.sidecars)
      if (s.name == name) return &s;
    return nullptr;
  }
  void start_updater();
};

namespace {

// A spawned sidecar process and its pipes.
struct Child : std::enable_shared_from_this<Child> {
  AppHandle::Core* core = nullptr;
  GSubprocess* process = nullptr;
  int pid = 0;
  std::uint64_t window = 0;
  std::string command;  // the page's id for this process's events
  Utf8Stream out, err;
  int open_streams = 2;
  bool exited = false;
  json status;
  struct Write {
    Request request;
    std::string data;
  };
  std::deque<Write> writes;
  bool writing = false;

  ~Child() {
    if (process) g_object_unref(process);
  }

  void event(const char* kind, json data) {
    if (Window* w = core->find(window))
      core->send(*w, {{"command", command}, {"kind", kind}, {"data", std::move(data)}});
  }

  void read(bool is_stdout) {
    GInputStream* s =
        is_stdout ? g_subprocess_get_stdout_pipe(process) : g_subprocess_get_stderr_pipe(process);
    auto* self = new std::shared_ptr<Child>(shared_from_this());
    g_input_stream_read_bytes_async(
        s, 65536, G_PRIORITY_DEFAULT, nullptr,
        is_stdout
            ? +[](GObject* src, GAsyncResult* res, gpointer data) { on_read(src, res, data, true); }
            : +[](GObject* src, GAsyncResult* res,
                  gpointer data) { on_read(src, res, data, false); },
        self);
  }

  static void on_read(GObject* src, GAsyncResult* res, gpointer data, bool is_stdout) {
    std::shared_ptr<Child> self = std::move(*static_cast<std::shared_ptr<Child>*>(data));
    delete static_cast<std::shared_ptr<Child>*>(data);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &error);
    Utf8Stream& decoder = is_stdout ? self->out : self->err;
    const char* kind = is_stdout ? "stdout" : "stderr";
    gsize size = 0;
    const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    if (bytes && size > 0) {
      std::string text = decoder.feed(std::string_view(chunk, size));
      g_bytes_unref(bytes);
      if (!text.empty()) self->event(kind, text);
      self->read(is_stdout);
      return;
    }
    if (bytes) g_bytes_unref(bytes);
    if (error) {
      self->event("error", std::string(kind) + ": " + error->message);
      g_error_free(error);
    }
    std::string rest = decoder.finish();
    if (!rest.empty()) self->event(kind, rest);
    --self->open_streams;
    self->maybe_closed();
  }

  void wait() {
    auto* self = new std::shared_ptr<Child>(shared_from_this());
    g_subprocess_wait_async(
        process, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer data) {
          std::shared_ptr<Child> self = std::move(*static_cast<std::shared_ptr<Child>*>(data));
          delete static_cast<std::shared_ptr<Child>*>(data);
          g_subprocess_wait_finish(self->process, res, nullptr);
          self->exited = true;
          self->status = exit_status(self->process);
          self->maybe_closed();
        },
        self);
  }

  static json exit_status(GSubprocess* p) {
    json s = {{"code", nullptr}, {"signal", nullptr}};
    if (g_subprocess_get_if_exited(p))
      s["code"] = g_subprocess_get_exit_status(p);
    else if (g_subprocess_get_if_signaled(p))
      s["signal"] = g_subprocess_get_term_sig(p);
    return s;
  }

  // "close" comes after the last output and after the exit.
  void maybe_closed() {
    if (!exited || open_streams > 0) return;
    event("close", status);
    core->children.erase(pid);
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    auto* self = new std::shared_ptr<Child>(shared_from_this());
    const std::string& data = writes.front().data;
    g_output_stream_write_all_async(
        g_subprocess_get_stdin_pipe(process), data.data(), data.size(), G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          std::shared_ptr<Child> self = std::move(*static_cast<std::shared_ptr<Child>*>(data));
          delete static_cast<std::shared_ptr<Child>*>(data);
          GError* error = nullptr;
          Write done = std::move(self->writes.front());
          self->writes.pop_front();
          self->writing = false;
          if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &error)) {
            self->core->reply(done.request, true, "null");
          } else {
            self->core->reply(done.request, false, error->message);
            g_error_free(error);
          }
          self->write_next();
        },
        self);
  }
};

GSubprocess* start_process(const SidecarConfig& sc, const json& args, std::string* error) {
  std::vector<std::string> argv{sc.path};
  for (const auto& a : args) argv.push_back(a.get<std::string>());
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  GError* err = nullptr;
  // An argument vector, never a shell command line.
  GSubprocess* p = g_subprocess_newv(
      cargv.data(),
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                       G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &err);
  if (!p) {
    *error = err->message;
    g_error_free(err);
  }
  return p;
}

bool valid_args(const json& msg) {
  auto it = msg.find("args");
  if (it == msg.end() || !it->is_array()) return false;
  for (const auto& a : *it)
    if (!a.is_string()) return false;
  return true;
}

std::string string_of(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Window* window_of(gpointer data) { return static_cast<Window*>(data); }

}  // namespace

// ---- main-thread queue ----------------------------------------------------------------------

bool AppHandle::Core::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (stopped) return false;
  queue.push_back(std::move(fn));
  if (!scheduled) {
    scheduled = true;
    // One source drains the whole queue, so work runs in the order it was posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, new std::shared_ptr<Core>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
  }
  return true;
}

gboolean AppHandle::Core::drain(gpointer data) {
  Core& core = **static_cast<std::shared_ptr<Core>*>(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(core.mutex);
    work.swap(core.queue);
    core.scheduled = false;
  }
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

bool AppHandle::Core::close(std::string_view label) {
  return post([this, label = std::string(label)] {
    // Through the page, so its unload handlers run; the view's "close" destroys the window.
    if (Window* w = find(label)) webkit_web_view_try_close(w->view);
  });
}

bool AppHandle::Core::show(std::string_view label) {
  return post([this, label = std::string(label)] {
    if (Window* w = find(label)) {
      gtk_widget_show(w->widget);
      gtk_window_present(GTK_WINDOW(w->widget));
    }
  });
}

// ---- page messages --------------------------------------------------------------------------

void AppHandle::Core::send(Window& w, const json& message) {
  // Whatever a foreign page defines under the receiver's name gets nothing.
  if (!shows_own_page(w)) return;
  std::string script =
      "window.__webshell_receive&&window.__webshell_receive(" + dump(message) + ")";
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppHandle::Core::reply(const Request& r, bool ok, const std::string& text) {
  Window* w = find(r.window);
  if (!w) return;  // the window is gone; nobody waits for this
  json m = {{"reply", r.id}, {"ok", ok}};
  m[ok ? "value" : "error"] = to_valid_utf8(text);
  send(*w, m);
}

void AppHandle::Core::deliver_page_event(const std::string& event, const std::string& payload) {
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
  broadcast({{"event", event}, {"payload", payload}});
}

void AppHandle::Core::on_message(Window& w, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  // Only pages that got this run's script carry the token; anything else is ignored.
  if (!msg.is_object() || string_of(msg, "token") != token || !shows_own_page(w)) return;
  std::string op = string_of(msg, "op");
  Request r{w.id, string_of(msg, "id")};
  GtkWindow* gw = GTK_WINDOW(w.widget);

  if (op == "invoke") {
    auto self = shared_from_this();
    std::weak_ptr<Core> weak = self;
    Resolver resolver([weak, r](bool ok, std::string value) {
      if (auto core = weak.lock())
        core->post([core, r, ok, value = std::move(value)] { core->reply(r, ok, value); });
    });
    if (!command_handler) return resolver.reject("no commands are registered");
    std::string args = string_of(msg, "args");
    command_handler(
        Invocation{string_of(msg, "cmd"), args.empty() ? "null" : args, handle_of(w), resolver});
  } else if (op == "emit") {
    std::string event = string_of(msg, "event"), payload = string_of(msg, "payload");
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
      Core* core;
      Request r;
    };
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
    reply(r, true, "null");
    webkit_web_view_try_close(w.view);
  } else if (op == "window.startDragging") {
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

// ---- sidecar --------------------------------------------------------------------------------

GSubprocess* AppHandle::Core::start_sidecar(const Request& r, const json& msg) {
  std::string name = string_of(msg, "program");
  const SidecarConfig* sc = sidecar(name);
  std::string error;
  GSubprocess* p = nullptr;
  if (!sc)
    error = "program not allowed: " + name;
  else if (!valid_args(msg))
    error = "the arguments must be a list of strings";
  else
    p = start_process(*sc, msg["args"], &error);
  if (!p) reply(r, false, error);
  return p;
}

Child* AppHandle::Core::own_child(const Request& r, const json& msg) {
  auto it = msg.find("pid");
  auto child =
      it != msg.end() && it->is_number_integer() ? children.find(it->get<int>()) : children.end();
  // Only a process this window started is reachable.
  if (child != children.end() && child->second->window == r.window) return child->second.get();
  reply(r, false, "no such child process");
  return nullptr;
}

void AppHandle::Core::sidecar_execute(const Request& r, const json& msg) {
  GSubprocess* p = start_sidecar(r, msg);
  if (!p) return;
  struct Pending {
    Core* core;
    Request r;
  };
  // An empty standard input, closed at once.
  GBytes* no_input = g_bytes_new(nullptr, 0);
  g_subprocess_communicate_async(
      p, no_input, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GSubprocess* p = G_SUBPROCESS(src);
        GBytes *out = nullptr, *err = nullptr;
        GError* error = nullptr;
        if (!g_subprocess_communicate_finish(p, res, &out, &err, &error)) {
          pending->core->reply(pending->r, false, error->message);
          g_error_free(error);
        } else {
          auto text = [](GBytes* b) {
            gsize n = 0;
            const char* d = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
            return to_valid_utf8(std::string_view(d ? d : "", n));
          };
          json result = Child::exit_status(p);
          result["stdout"] = text(out);
          result["stderr"] = text(err);
          pending->core->reply(pending->r, true, dump(result));
        }
        if (out) g_bytes_unref(out);
        if (err) g_bytes_unref(err);
        g_object_unref(p);
      },
      new Pending{this, r});
  g_bytes_unref(no_input);
}

void AppHandle::Core::sidecar_spawn(const Request& r, const json& msg) {
  GSubprocess* p = start_sidecar(r, msg);
  if (!p) return;
  auto child = std::make_shared<Child>();
  child->core = this;
  child->process = p;
  child->pid = std::atoi(g_subprocess_get_identifier(p));
  child->window = r.window;
  child->command = string_of(msg, "command");
  children[child->pid] = child;
  // The reply goes out before any output: both travel the same ordered way to the page.
  reply(r, true, std::to_string(child->pid));
  child->read(true);
  child->read(false);
  child->wait();
}

void AppHandle::Core::sidecar_write(const Request& r, const json& msg) {
  if (Child* child = own_child(r, msg)) {
    child->writes.push_back({r, string_of(msg, "data")});
    child->write_next();
  }
}

void AppHandle::Core::sidecar_kill(const Request& r, const json& msg) {
  if (Child* child = own_child(r, msg)) {
    g_subprocess_force_exit(child->process);
    reply(r, true, "null");
  }
}

// ---- links ----------------------------------------------------------------------------------

bool AppHandle::Core::launch(const std::string& url, std::string* error) {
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

void AppHandle::Core::open_url(const Request& r, const std::string& url) {
  std::string error;
  if (launch(url, &error))
    reply(r, true, "null");
  else
    reply(r, false, error);
}

// ---- windows --------------------------------------------------------------------------------

void AppHandle::Core::create_window(const WindowConfig& wc) {
  auto win = std::make_unique<Window>();
  Window* w = win.get();
  w->id = next_window++;
  w->label = wc.label;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  json cfg = {{"token", token}, {"label", wc.label}, {"os", os_facts()}};
  std::string source(page_script);
  source.replace(source.find("WEBSHELL_CONFIG"), std::string_view("WEBSHELL_CONFIG").size(),
                 dump(cfg));
  // User-script patterns know no ports: scheme and host only.
  std::string allowed = base_url + "/*";
  if (GUri* uri = g_uri_parse(base_url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    allowed = std::string(g_uri_get_scheme(uri)) + "://" +
              (g_uri_get_host(uri) ? g_uri_get_host(uri) : "") + "/*";
    g_uri_unref(uri);
  }
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(
      ucm, "script-message-received::webshell",
      G_CALLBACK((+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        Window* w = window_of(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(w->view), "webshell-core"));
        std::string message(text);
        g_free(text);
        core->on_message(*w, message);
      })),
      w);
  webkit_user_content_manager_register_script_message_handler(ucm, "webshell");

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", ucm, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_set_data(G_OBJECT(w->view), "webshell-core", this);

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->widget);
  if (wc.title) gtk_window_set_title(gw, wc.title->c_str());
  gtk_window_set_default_size(gw, wc.width, wc.height);
  if (!wc.resizable) {
    gtk_window_set_resizable(gw, FALSE);
    gtk_widget_set_size_request(w->widget, wc.width, wc.height);
  } else if (wc.min_size) {
    gtk_widget_set_size_request(w->widget, wc.min_size->first, wc.min_size->second);
  }
  gtk_window_set_decorated(gw, wc.decorations);
  if (wc.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->widget)))
      gtk_widget_set_visual(w->widget, rgba);
    gtk_widget_set_app_paintable(w->widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_window_set_keep_above(gw, wc.always_on_top);
  if (wc.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(gw, wc.focus);
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(
      w->widget, "configure-event",
      G_CALLBACK((+[](GtkWidget*, GdkEventConfigure* e, gpointer data) -> gboolean {
        Window* w = window_of(data);
        auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(w->view), "webshell-core"));
        bool first = !w->configured;
        bool resized = first || e->width != w->width || e->height != w->height;
        bool moved = first || e->x != w->x || e->y != w->y;
        w->configured = true;
        w->x = e->x, w->y = e->y, w->width = e->width, w->height = e->height;
        if (resized) core->notify(*w, {WindowEventKind::Resized, e->x, e->y, e->width, e->height});
        if (moved) core->notify(*w, {WindowEventKind::Moved, e->x, e->y, e->width, e->height});
        return FALSE;
      })),
      w);
  auto focus = +[](GtkWidget*, GdkEventFocus* e, gpointer data) -> gboolean {
    Window* w = window_of(data);
    auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(w->view), "webshell-core"));
    bool in = e->in != 0;
    core->notify(*w, {in ? WindowEventKind::Focused : WindowEventKind::Blurred, w->x, w->y,
                      w->width, w->height});
    core->send(*w, {{"focused", in}});
    return FALSE;
  };
  g_signal_connect(w->widget, "focus-in-event", G_CALLBACK(focus), w);
  g_signal_connect(w->widget, "focus-out-event", G_CALLBACK(focus), w);
  g_signal_connect(
      w->widget, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        Window* w = window_of(data);
        auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(w->view), "webshell-core"));
        core->notify(*w, {WindowEventKind::CloseRequested, w->x, w->y, w->width, w->height});
        webkit_web_view_try_close(w->view);
        return TRUE;
      })),
      w);
  g_signal_connect(
      w->widget, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
        Window* w = window_of(data);
        auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(w->view), "webshell-core"));
        core->notify(*w, {WindowEventKind::Destroyed, w->x, w->y, w->width, w->height});
        {
          std::lock_guard lock(core->mutex);
          core->labels.erase(w->label);
        }
        std::erase_if(core->windows, [&](const auto& p) { return p.get() == w; });
        if (core->windows.empty() && gtk_main_level() > 0) gtk_main_quit();
      })),
      w);
  g_signal_connect(w->view, "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     gtk_widget_destroy(window_of(data)->widget);
                   })),
                   w);
  g_signal_connect(w->view, "button-press-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     Window* w = window_of(data);
                     w->press_button = e->button;
                     w->press_x = e->x_root, w->press_y = e->y_root;
                     w->press_time = e->time;
                     return FALSE;
                   })),
                   w);
  g_signal_connect(
      w->view, "decide-policy",
      G_CALLBACK((+[](WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                      gpointer) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          // The window stays on the application's origin; a user's way to a secure
          // site elsewhere goes to the system's browser.
          auto* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(d));
          const char* target =
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(view), "webshell-core"));
          if (origin_of(target) == core->base_origin) return FALSE;
          std::string url = target ? target : "";
          std::string error;
          if (url.starts_with("https://") && webkit_navigation_action_is_user_gesture(action) &&
              !webkit_navigation_action_is_redirect(action) && !core->launch(url, &error))
            std::fprintf(stderr, "%s\n", error.c_str());
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        // Links that ask for a new window go to the system's handler, never a new view.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(d));
        if (webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
          std::string url =
              webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          auto* core = static_cast<Core*>(g_object_get_data(G_OBJECT(view), "webshell-core"));
          bool wanted = url.starts_with("http://") || url.starts_with("https://") ||
                        url.starts_with("mailto:") || url.starts_with("tel:");
          std::string error;
          if (wanted && !core->launch(url, &error)) std::fprintf(stderr, "%s\n", error.c_str());
        }
        webkit_policy_decision_ignore(d);
        return TRUE;
      })),
      nullptr);

  {
    std::lock_guard lock(mutex);
    labels.insert(w->label);
  }
  windows.push_back(std::move(win));
  webkit_web_view_load_uri(w->view, join_url(base_url, wc.url).c_str());
  if (wc.visible) gtk_widget_show(w->widget);
}

// ---- updater --------------------------------------------------------------------------------

void AppHandle::Core::start_updater() {
  const UpdaterConfig& u = config.updater;
  if (!u.active) return;
  if (u.public_key.empty()) {
    std::fputs(
        "updater: no public key is configured, so no release could be verified; not checking\n",
        stderr);
    return;
  }
  update::Settings s{config.product_name, config.version, u.endpoint, u.public_key, u.install_path};
  if (s.install_path.empty()) {
    if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
      s.install_path = exe;
      g_free(exe);
    }
  }
  update::Environment env;
  env.fetch = update::http_get;
  env.background = config.background;
  std::weak_ptr<Core> weak = shared_from_this();
  env.ask = [weak](std::string title, std::string text, std::function<void(bool)> answer) {
    if (auto core = weak.lock())
      core->post([title = std::move(title), text = std::move(text), answer = std::move(answer)] {
        update::ask_with_dialog(title, text, answer);
      });
  };
  env.restart = [weak](const std::string& path) {
    if (auto core = weak.lock())
      core->post([path] {
        std::vector<std::string> args{path};
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        for (bool first = true; std::getline(cmdline, arg, '\0'); first = false)
          if (!first) args.push_back(arg);
        std::vector<gchar*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* err = nullptr;
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                           nullptr, &err)) {
          std::fprintf(stderr, "updater: cannot start %s: %s\n", path.c_str(), err->message);
          g_error_free(err);
          return;
        }
        gtk_main_quit();
      });
  };
  update::check_for_update(std::move(s), std::move(env));
}

// ---- public types ---------------------------------------------------------------------------

std::optional<WindowHandle> WindowHandle::window(std::string_view label) const {
  if (!manager_ || !manager_->exists(label)) return std::nullopt;
  return WindowHandle(std::string(label), manager_);
}
bool WindowHandle::close() const { return manager_ && manager_->close(label_); }
bool WindowHandle::show() const { return manager_ && manager_->show(label_); }

struct Resolver::State {
  std::mutex mutex;
  bool done = false;
  Fn fn;
};

Resolver::Resolver(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

void Resolver::settle(bool ok, std::string text) const {
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    fn = std::move(state_->fn);
  }
  fn(ok, std::move(text));
}

void Resolver::resolve(std::string value_json) const { settle(true, std::move(value_json)); }
void Resolver::reject(std::string message) const { settle(false, std::move(message)); }

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
  return core_->post([core = core_, event = std::string(event), payload = std::move(payload_json)] {
    core->broadcast({{"event", event}, {"payload", payload}});
  });
}

AppHandle::ListenerId AppHandle::listen(std::string event,
                                        std::function<void(std::string)> fn) const {
  std::lock_guard lock(core_->mutex);
  ListenerId id = core_->next_listener++;
  core_->listeners.push_back({id, std::move(event), std::move(fn)});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->listeners, [&](const Core::Listener& l) { return l.id == id; });
}

App::App(Config config) : core_(std::make_shared<AppHandle::Core>(std::move(config))) {
  if (!core_->config.background)
    core_->config.background = [](std::function<void()> fn) {
      std::thread(std::move(fn)).detach();
    };
}

App::~App() {
  std::lock_guard lock(core_->mutex);
  core_->stopped = true;
  core_->queue.clear();
}

App& App::setup(SetupHook hook) {
  core_->setup_hooks.push_back(std::move(hook));
  return *this;
}
App& App::on_window_event(WindowEventListener listener) {
  core_->window_listeners.push_back(std::move(listener));
  return *this;
}
App& App::on_command(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}
AppHandle App::handle() const { return AppHandle(core_); }

void App::run() {
  auto& core = *core_;
  const Config& c = core.config;
  if (c.windows.empty()) throw Error("no windows are configured");
  if (!c.dev_url.empty()) {
    if (!g_uri_is_valid(c.dev_url.c_str(), G_URI_FLAGS_NONE, nullptr))
      throw Error("the development address does not parse: " + c.dev_url);
    core.base_url = c.dev_url;
    while (core.base_url.ends_with("/")) core.base_url.pop_back();
  } else {
    if (!c.assets) throw Error("no interface files are embedded");
    core.base_url = c.scheme + "://localhost";
  }
  core.base_origin = origin_of(core.base_url.c_str());
  if (c.updater.active) {
    std::string url = update::expand_endpoint(c.updater.endpoint, update::target_name(),
                                              update::arch_name(), c.version);
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
      throw Error("the updater endpoint does not parse: " + c.updater.endpoint);
  }
  try {
    if (!c.link_scope.empty()) core.scope.emplace(c.link_scope);
  } catch (const std::invalid_argument& e) {
    throw Error("the link-opening scope is unusable: " + std::string(e.what()));
  }
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
  g_set_application_name(c.product_name.c_str());
  if (!c.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(c.icon_png.data()),
                                c.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
  }

  // One context for every window, so they share local storage and its change events.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + c.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + c.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  core.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (c.dev_url.empty()) {
    webkit_web_context_register_uri_scheme(
        core.context, c.scheme.c_str(),
        +[](WebKitURISchemeRequest* req, gpointer data) {
          auto* core = static_cast<AppHandle::Core*>(data);
          const gchar* raw = webkit_uri_scheme_request_get_path(req);
          gchar* decoded = g_uri_unescape_string(raw ? raw : "/", nullptr);
          std::string path = decoded ? decoded : (raw ? raw : "/");
          g_free(decoded);
          auto asset = core->config.assets->resolve(path);
          if (!asset) {
            GError* err =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
            webkit_uri_scheme_request_finish_error(req, err);
            g_error_free(err);
            return;
          }
          auto* keep = new std::shared_ptr<const std::string>(asset->bytes);
          GBytes* bytes = g_bytes_new_with_free_func(
              (*keep)->data(), (*keep)->size(),
              [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          WebKitURISchemeResponse* res =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
          webkit_uri_scheme_response_set_content_type(res, asset->content_type.c_str());
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
          webkit_uri_scheme_response_set_http_headers(res, headers);  // takes ownership
          webkit_uri_scheme_response_set_status(res, 200, nullptr);
          webkit_uri_scheme_request_finish_with_response(req, res);
          g_object_unref(res);
          g_object_unref(stream);
          g_bytes_unref(bytes);
        },
        &core, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, c.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.scheme.c_str());
  }

  // Started by WebKitWebDriver: let it drive the windows we make.
  core.automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (core.automation) {
    webkit_web_context_set_automation_allowed(core.context, TRUE);
    g_signal_connect(
        core.context, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* core = static_cast<AppHandle::Core*>(data);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, core->config.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                // Hand out the windows we already have, in creation order.
                auto* core = static_cast<AppHandle::Core*>(data);
                if (core->handed_to_automation >= core->windows.size()) return nullptr;
                return core->windows[core->handed_to_automation++]->view;
              }),
              core);
        })),
        &core);
  }

  for (const auto& wc : c.windows) core.create_window(wc);
  if (core.windows.empty()) throw Error("no window could be created");
  for (auto& hook : core.setup_hooks)
    if (!hook(*this)) throw Error("a setup hook failed");
  core.start_updater();

  gtk_main();

  {
    std::lock_guard lock(core.mutex);
    core.stopped = true;
    core.queue.clear();
  }
  while (!core.windows.empty()) gtk_widget_destroy(core.windows.back()->widget);
  core.children.clear();
  g_clear_object(&core.context);
}

}  // namespace webshell
