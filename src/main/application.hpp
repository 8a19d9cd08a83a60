#pragma once
// Program entry and the application's built-in configuration for the shell.
#include <webshell/shell.hpp>

namespace orvalis {

// The windows, scopes, updater and embedded files the shell is given.
webshell::Config application_config(const webshell::AssetTable& assets);

// Setup hook: fills APP_HANDLE with the running application's handle.
bool store_app_handle(webshell::App& app);

// Window-event listener: a resize holds the event loop for one microsecond.
void pause_on_resize(const webshell::WindowHandle& window, const webshell::WindowEvent& event);

// Runs the application on the calling (main) thread until its last window closes. A failed
// run prints why and stops the process.
void run_application();
void run_application(webshell::Config config);

// The interface files built into this program.
const webshell::AssetTable& ui_assets();

}  // namespace orvalis
