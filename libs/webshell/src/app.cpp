// The application: its start (the asset scheme, automation, the windows, the setup hooks), the
// main loop and its end, the queue carrying work to the main thread, and the updater's wiring.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "app.hpp"
#include "callback_ref.hpp"
#include "webshell/shell.hpp"
#include "webshell/update.hpp"

namespace webshell {

// Builds the token from eight `%08x` renderings of `std::random_device` output appended in turn,
// so with a 32-bit `unsigned` it is 64 lowercase hex digits; each reading is zero-padded to eight
// digits, so the length does not depend on the values drawn.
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

// ---- main-thread queue ----------------------------------------------------------------------

bool ShellCore::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  // Once `stopped` is set by the destructor or by the end of `run()`, posted work is refused, and
  // callers get false instead of having the work queued and never run.
  if (stopped) return false;
  queue.push_back(std::move(fn));
  // `scheduled` is true while an idle source is pending, so a burst of posts adds only one source;
  // `drain` clears it again under the same mutex.
  if (!scheduled) {
    scheduled = true;
    // One source drains the whole queue, so work runs in the order it was posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellCore::drain,
                    CallbackRef<ShellCore>::make(shared_from_this()),
                    &CallbackRef<ShellCore>::release);
  }
  return true;
}

// Swaps the queue out under the lock and runs the work after releasing it, so a function that
// calls `post` itself does not deadlock. Because `scheduled` was reset first, such a post
// schedules a fresh source instead of joining this batch.
gboolean ShellCore::drain(gpointer data) {
  ShellCore& core = CallbackRef<ShellCore>::get(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(core.mutex);
    work.swap(core.queue);
    core.scheduled = false;
  }
  for (auto& fn : work) fn();
  return G_SOURCE_REMOVE;
}

// ---- updater --------------------------------------------------------------------------------

void ShellCore::start_updater() {
  const UpdaterConfig& u = config.updater;
  if (!u.active) return;
  // Without a key no signature could be checked, so the check is skipped entirely rather than run
  // unverified.
  if (u.public_key.empty()) {
    std::fputs(
        "updater: no public key is configured, so no release could be verified; not checking\n",
        stderr);
    return;
  }
  update::Settings s{config.product_name, config.version, u.endpoint, u.public_key, u.install_path};
  if (s.install_path.empty()) {
    // When no install path is configured, the target of `/proc/self/exe` is used; if that link
    // cannot be read, `install_path` stays empty.
    if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
      s.install_path = exe;
      g_free(exe);
    }
  }
  update::Environment env;
  env.fetch = update::http_get;
  env.background = config.background;
  // The callbacks hold only a weak reference. Once the core is gone, a question or restart request
  // is dropped, and in that case `answer` is never called.
  std::weak_ptr<ShellCore> weak = shared_from_this();
  env.ask = [weak](std::string title, std::string text, std::function<void(bool)> answer) {
    if (auto core = weak.lock())
      core->post([title = std::move(title), text = std::move(text), answer = std::move(answer)] {
        update::ask_with_dialog(title, text, answer);
      });
  };
  env.restart = [weak](const std::string& path) {
    if (auto core = weak.lock())
      core->post([path] {
        // The new argv is the installed path followed by this process's own arguments from
        // `/proc/self/cmdline`, skipping its first entry. For example, `old --flag` becomes `path
        // --flag`. The `argv` pointers point into `args`, which outlives the spawn call.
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
        // The main loop is quit only after the new process has started; on a spawn failure the
        // running program carries on.
        gtk_main_quit();
      });
  };
  update::check_for_update(std::move(s), std::move(env));
}

// ---- the application ----------------------------------------------------------------------

App::App(Config config) : core_(std::make_shared<ShellCore>(std::move(config))) {
  // When no runner is given, blocking work goes to a new detached thread for each call.
  if (!core_->config.background)
    core_->config.background = [](std::function<void()> fn) {
      std::thread(std::move(fn)).detach();
    };
}

App::~App() {
  // Pending work is dropped and later posts fail, so nothing reaches the main thread after the App
  // is gone.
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
  // Only one command handler is kept; a later call replaces the earlier one, while setup hooks and
  // window listeners accumulate.
  core_->command_handler = std::move(handler);
  return *this;
}
PageEvents App::events() const { return PageEvents(core_); }

namespace {

// Where the pages come from, and whether the rest of the configuration can be used; before any
// display is opened.
void check_config(ShellCore& core) {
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
    // The endpoint is validated after placeholder expansion, because only the expanded form is
    // fetched; the error message still quotes the configured text.
    std::string url = update::expand_endpoint(c.updater.endpoint, update::target_name(),
                                              update::arch_name(), c.version);
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
      throw Error("the updater endpoint does not parse: " + c.updater.endpoint);
  }
  try {
    // An empty `link_scope` leaves `scope` unset, so no link may open. An empty prefix makes
    // `LinkScope` throw, and that is turned into an `Error`.
    if (!c.link_scope.empty()) core.scope.emplace(c.link_scope);
  } catch (const std::invalid_argument& e) {
    throw Error("the link-opening scope is unusable: " + std::string(e.what()));
  }
}

void set_default_icon(std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The icon is set only if the whole PNG was written and the loader closed without error;
  // otherwise windows keep no default icon.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  }
  g_object_unref(loader);
}

// One context for every window, so they share local storage and its change events.
void make_context(ShellCore& core) {
  const Config& c = core.config;
  // Storage and cache live under the user's data and cache directories in a subdirectory named by
  // `identifier`, so programs with different identifiers keep separate local storage.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + c.identifier;
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + c.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  core.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
}

void serve_asset(WebKitURISchemeRequest* req, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const gchar* raw = webkit_uri_scheme_request_get_path(req);
  gchar* decoded = g_uri_unescape_string(raw ? raw : "/", nullptr);
  // If unescaping fails, the raw path is used as it stands; `resolve` then tries the path, path
  // plus `.html`, and finally `/index.html`.
  std::string path = decoded ? decoded : (raw ? raw : "/");
  g_free(decoded);
  auto asset = core->config.assets->resolve(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  const std::shared_ptr<const std::string>& content = asset->bytes;
  // The GBytes borrows the asset's memory without copying. A shared reference to the string
  // travels with it and is released by the free function, so the bytes stay valid as long as
  // WebKit reads the stream.
  GBytes* bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                             &CallbackRef<const std::string>::release,
                                             CallbackRef<const std::string>::make(content));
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
}

// The embedded files under the shell's own scheme, unless a development server serves the pages.
void register_asset_scheme(ShellCore& core) {
  const Config& c = core.config;
  if (!c.dev_url.empty()) return;
  // The core is passed as raw user data with no destroy notify, so it must outlive the context;
  // `run()` clears the context before returning.
  webkit_web_context_register_uri_scheme(core.context, c.scheme.c_str(), &serve_asset, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, c.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.scheme.c_str());
}

WebKitWebView* hand_out_window(WebKitAutomationSession*, gpointer data) {
  // Hand out the windows we already have, in creation order.
  auto* core = static_cast<ShellCore*>(data);
  // Each `create-web-view` request gets the next existing window in creation order. Once all have
  // been handed out, it returns null instead of making new views.
  if (core->handed_to_automation >= core->windows.size()) return nullptr;
  return core->windows[core->handed_to_automation++]->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_out_window), core);
}

// Started by WebKitWebDriver: let it drive the windows we make.
void allow_automation(ShellCore& core) {
  // Only the presence of `WEBKIT_INSPECTOR_SERVER` matters, not its value.
  core.automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (!core.automation) return;
  webkit_web_context_set_automation_allowed(core.context, TRUE);
  g_signal_connect(core.context, "automation-started", G_CALLBACK(on_automation_started), &core);
}

}  // namespace

void App::run() {
  auto& core = *core_;
  const Config& c = core.config;
  // Configuration errors are raised before `gtk_init_check`, so they are reported even where no
  // display can be opened.
  check_config(core);
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open the display");
  g_set_application_name(c.product_name.c_str());
  set_default_icon(c.icon_png);
  make_context(core);
  register_asset_scheme(core);
  allow_automation(core);

  for (const auto& wc : c.windows) core.create_window(wc);
  if (core.windows.empty()) throw Error("no window could be created");
  // Hooks run in registration order after the windows exist; the first one returning false aborts
  // the start with an `Error`.
  for (auto& hook : core.setup_hooks)
    if (!hook(*this)) throw Error("a setup hook failed");
  core.start_updater();

  gtk_main();

  {
    std::lock_guard lock(core.mutex);
    // Work posted after the loop ends is refused, and queued work is discarded, before the windows
    // are torn down.
    core.stopped = true;
    core.queue.clear();
  }
  while (!core.windows.empty()) gtk_widget_destroy(core.windows.back()->widget);
  core.children.clear();
  g_clear_object(&core.context);
}

}  // namespace webshell
