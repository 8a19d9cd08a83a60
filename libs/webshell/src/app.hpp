#pragma once
// The shell's state behind every handle, and the queue that carries work to the main thread.
// Its operations live with their subject: bridge.cpp, sidecar.cpp, window.cpp and app.cpp.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "webshell/scope.hpp"
#include "webshell/shell.hpp"
#include "window.hpp"

namespace webshell {

struct Child;  // a spawned sidecar process (sidecar.cpp)

std::string random_token();

struct ShellCore : WindowManager, std::enable_shared_from_this<ShellCore> {
  using ListenerId = PageEvents::ListenerId;

  explicit ShellCore(Config c) : config(std::move(c)) {}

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

  // The queue (app.cpp).
  bool post(std::function<void()> fn);
  static gboolean drain(gpointer data);

  // Windows (window.cpp).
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
  void notify(Window& w, WindowEvent e) {
    auto h = handle_of(w);
    for (auto& l : window_listeners) l(h, e);
  }
  void create_window(const WindowConfig& wc);

  // The page bridge (bridge.cpp).
  bool shows_own_page(const Window& w) const {
    return !base_origin.empty() && origin_of(webkit_web_view_get_uri(w.view)) == base_origin;
  }
  void send(Window& w, const json& message);
  void broadcast(const json& message) {
    for (auto& w : windows) send(*w, message);
  }
  void reply(const Request& r, bool ok, const std::string& text);
  void deliver_page_event(const std::string& event, const std::string& payload);
  void on_message(Window& w, const std::string& text);
  void open_url(const Request& r, const std::string& url);
  bool launch(const std::string& url, std::string* error);

  // Sidecars (sidecar.cpp).
  const SidecarConfig* sidecar(const std::string& name) const {
    for (const auto& s : config.sidecars)
      if (s.name == name) return &s;
    return nullptr;
  }
  GSubprocess* start_sidecar(const Request& r, const json& msg);  // replies when it cannot
  Child* own_child(const Request& r, const json& msg);            // replies when there is none
  void sidecar_execute(const Request& r, const json& msg);
  void sidecar_spawn(const Request& r, const json& msg);
  void sidecar_write(const Request& r, const json& msg);
  void sidecar_kill(const Request& r, const json& msg);

  // The updater (app.cpp).
  void start_updater();
};

}  // namespace webshell
