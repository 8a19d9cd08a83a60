#pragma once
// A thin desktop shell on GTK 3 and WebKitGTK: windows showing pages served from embedded files,
// commands invoked from the page with promise replies, events both ways, a sidecar runner,
// clipboard text, window control, link opening and the updater.
//
// Threads: run() owns the calling (main) thread with the GTK main loop. PageEvents, WindowHandle
// and PagePromise may be used from any thread; their work is carried out on the main thread.
#include "webshell/assets.hpp"
#include "webshell/command.hpp"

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
