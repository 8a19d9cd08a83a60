// The application as the end-to-end tests drive it: the real configuration, windows, commands
// and handle, with the fallback page and one native listener that sends every "e2e-echo" page
// event back to all windows as "e2e-echoed". ORVALIS_E2E_UPDATER_ENDPOINT and
// ORVALIS_E2E_UPDATER_KEY point the updater at a test server.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "application.hpp"
#include "core/app_handle.hpp"
#include "process_setup.hpp"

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
  webshell::Config config = orvalis::application_config(webshell::fallback_assets());
  if (const char* endpoint = std::getenv("ORVALIS_E2E_UPDATER_ENDPOINT"))
    config.updater.endpoint = endpoint;
  if (const char* key = std::getenv("ORVALIS_E2E_UPDATER_KEY")) config.updater.public_key = key;
  orvalis::run_application(std::move(config));
  return 0;
}
