/*
 * Builds the shell configuration with two windows: a hidden, undecorated main window and an
 * always-on-top splash. It then runs the shell app on the calling thread. During setup the shell's
 * page-event handle is wrapped in ShellAppHandle and stored in APP_HANDLE; window events go to
 * pause_on_resize and page commands to dispatch_command. An exception escaping construction or the
 * run is printed and ends the process with status 1.
 */
#include "application.hpp"

#include <boost/asio/post.hpp>
#include <orvalis/settings.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "dispatch.hpp"

#ifndef ORVALIS_DEV_SERVER
#define ORVALIS_DEV_SERVER ""
#endif

// The windows' icon (generated from icons/).
extern const unsigned char window_icon_png[];
extern const std::size_t window_icon_png_size;

namespace orvalis {

namespace {

// APP_HANDLE's view of the shell's handle.
class ShellAppHandle : public AppHandle {
 public:
  // Every call forwards unchanged to the wrapped shell handle, so listener ids are the shell's
  // own.
  explicit ShellAppHandle(webshell::PageEvents handle) : handle_(std::move(handle)) {}
  bool emit(std::string_view event, std::string payload_json) override {
    return handle_.emit(event, std::move(payload_json));
  }
  ListenerId listen(std::string event, std::function<void(std::string)> fn) override {
    return handle_.listen(std::move(event), std::move(fn));
  }
  void unlisten(ListenerId id) override { handle_.unlisten(id); }

 private:
  webshell::PageEvents handle_;
};

std::string program_dir() {
  std::error_code ec;
  // If the executable's link cannot be read, "." is returned, and the sidecar path becomes
  // relative to the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

webshell::Config application_config(const webshell::AssetTable& assets) {
  webshell::Config c;
  c.product_name = std::string(settings::product_name);
  c.version = std::string(settings::version);
  c.identifier = std::string(settings::app_identifier);

  webshell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = c.product_name;
  main.width = 1024, main.height = 700;
  // The minimum equals the initial size, so the main window can grow but never shrink below 1024
  // by 700.
  main.min_size = {{1024, 700}};
  main.resizable = true;
  main.visible = false;  // shown by close_splashscreen
  main.decorations = false;
  main.transparent = true;
  main.center = true;

  webshell::WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/splash";
  splash.width = 640, splash.height = 411;
  splash.resizable = false;
  splash.visible = true;
  splash.decorations = false;
  splash.transparent = true;
  splash.always_on_top = true;
  splash.center = true;

  c.windows = {main, splash};
  c.icon_png = {reinterpret_cast<const char*>(window_icon_png), window_icon_png_size};
  c.assets = &assets;
  c.scheme = "orvalis";
  c.dev_url = ORVALIS_DEV_SERVER;
  // The adb sidecar is looked up beside the executable, e.g. a binary in <dir> gives
  // <dir>/binaries/sidecar/adb.
  c.sidecars = {{"binaries/sidecar/adb", program_dir() + "/binaries/sidecar/adb"}};
  c.link_scope = {"mailto:", "tel:", "http://", "https://"};
  c.updater.active = true;
  c.updater.endpoint = std::string(settings::updater_endpoint);
  c.updater.public_key = std::string(settings::updater_pubkey);
  // The update check waits on its downloads: off the workers, which serve connections.
  c.background = [](std::function<void()> fn) {
    // The blocking pool has a single thread, so background tasks run one at a time and also share
    // it with any other blocking work.
    boost::asio::post(Runtime::shared().blocking_executor(), std::move(fn));
  };
  return c;
}

bool store_app_handle(webshell::App& app) {
  // APP_HANDLE aborts on a second non-null set, so this hook may run only once per process; it
  // always reports success.
  APP_HANDLE.set(std::make_shared<ShellAppHandle>(app.events()));
  return true;
}

void pause_on_resize(const webshell::WindowHandle&, const webshell::WindowEvent& event) {
  if (event.kind != webshell::WindowEventKind::Resized) return;
  // timespec{0, 1000} is zero seconds and 1000 nanoseconds. On EINTR, nanosleep writes the time
  // still left into rest, so the loop sleeps only the remainder.
  timespec rest{0, 1000};
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

void run_application(webshell::Config config) {
  try {
    webshell::App app(std::move(config));
    // The hooks are attached before run, which keeps the main thread until the last window closes.
    app.setup(store_app_handle).on_window_event(pause_on_resize).on_command(dispatch_command);
    app.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    std::exit(1);
  }
}

void run_application() { run_application(application_config(ui_assets())); }

}  // namespace orvalis
