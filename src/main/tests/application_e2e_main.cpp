// The application as the end-to-end tests drive it: the real configuration, windows, commands
// and handle, with the fallback page and one native listener that sends every "e2e-echo" page
// event back to all windows as "e2e-echoed".
#include <chrono>
#include <thread>

#include "application.hpp"
#include "core/app_handle.hpp"

namespace webshell {
const AssetTable& fallback_assets();
}

int main() {
  orvalis::prepare_process();
  std::thread([] {
    while (!orvalis::APP_HANDLE.get()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto handle = orvalis::APP_HANDLE.get();
    handle->listen("e2e-echo", [handle](std::string payload) {
      handle->emit("e2e-echoed", std::move(payload));
    });
  }).detach();
  orvalis::run_application(webshell::fallback_assets());
  return 0;
}
