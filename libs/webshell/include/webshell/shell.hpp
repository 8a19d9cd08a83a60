#pragma once
// A thin desktop shell on GTK 3 and WebKitGTK: windows showing pages served from embedded files,
// commands invoked from the page with promise replies, events both ways, a sidecar runner,
// clipboard text, window control, link opening and the updater.
//
// Threads: run() owns the calling (main) thread with the GTK main loop. PageEvents, WindowHandle
// and PagePromise may be used from any thread; their work is carried out on the main thread.
#include "webshell/assets.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WindowConfig {
  std::string label;
  std::string url;  // page inside the interface: "index.html", "/splash"
  std::optional<std::string> title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool center = false;
  bool focus = true;
};

struct SidecarConfig {
  std::string name;  // what the page names, e.g. "binaries/sidecar/adb"
  std::string path;  // the file that runs
};

struct UpdaterConfig {
  bool active = false;
  std::string endpoint;    // may hold the percent-encoded {{target}}, {{arch}}, {{current_version}}
  std::string public_key;  // base64 of a minisign public key file; empty: no check
  std::string install_path;  // the program file to replace; empty: this process's executable
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created in this order
  std::string_view icon_png;          // every window's icon (PNG bytes); empty: none
  const AssetTable* assets = nullptr;
  std::string scheme = "webshell";  // URI scheme serving the assets
  std::string dev_url;              // when set, pages load from this server instead
  std::vector<SidecarConfig> sidecars;
  // Prefixes of the URLs that may open (see LinkScope); empty: none may open.
  std::vector<std::string> link_scope;
  UpdaterConfig updater;
  // Runs blocking work (the update check) off the main thread; default: a detached thread.
  std::function<void(std::function<void()>)> background;
};

// The operations the shell offers on its windows, reachable from any thread.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual bool exists(std::string_view label) = 0;
  // Requests to the main loop; false when the application no longer runs.
  virtual bool close(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
};

// A window by its label; cheap to copy.
class WindowHandle {
 public:
  WindowHandle(std::string label, std::shared_ptr<WindowManager> manager)
      : label_(std::move(label)), manager_(std::move(manager)) {}
  const std::string& label() const { return label_; }
  // Another window of the same application, when one with that label exists.
  std::optional<WindowHandle> window(std::string_view label) const;
  bool close() const;
  bool show() const;

 private:
  std::string label_;
  std::shared_ptr<WindowManager> manager_;
};

// Settles one page promise; later calls are ignored. Cheap to copy.
class PagePromise {
 public:
  using Fn = std::function<void(bool ok, std::string text)>;
  explicit PagePromise(Fn fn);
  void resolve(std::string value_json) const;  // the reply, JSON text
  void reject(std::string message) const;

 private:
  void settle(bool ok, std::string text) const;
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  std::string args_json;
  WindowHandle window;
  PagePromise resolver;
};

enum class WindowEventKind { Resized, Moved, Focused, Blurred, CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0, width = 0, height = 0;
};

// The shell's state behind every handle; private to the shell.
struct ShellCore;

// Events between the native side and the pages of every window.
class PageEvents {
 public:
  using ListenerId = std::uint64_t;
  explicit PageEvents(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  // Sends an event with a JSON payload to every window's page; false when the app has stopped.
  bool emit(std::string_view event, std::string payload_json) const;
  // `fn` gets the JSON payload of every page event of that name, on the main thread.
  ListenerId listen(std::string event, std::function<void(std::string payload_json)> fn) const;
  void unlisten(ListenerId id) const;

 private:
  std::shared_ptr<ShellCore> core_;
};

class App {
 public:
  using SetupHook = std::function<bool(App&)>;
  using WindowEventListener = std::function<void(const WindowHandle&, const WindowEvent&)>;
  using CommandHandler = std::function<void(Invocation)>;

  explicit App(Config config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  App& setup(SetupHook hook);
  App& on_window_event(WindowEventListener listener);
  App& on_command(CommandHandler handler);

  PageEvents events() const;
  // Creates the windows, runs the setup hooks and the main loop until the last window is gone.
  // Throws Error when the application cannot start.
  void run();

 private:
  std::shared_ptr<ShellCore> core_;
};

}  // namespace webshell
