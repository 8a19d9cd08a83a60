/*
 * Maps an invocation's name to a command coroutine, spawns it on the next worker of the shared
 * runtime and settles the page's promise from the outcome. A thrown exception becomes a rejection
 * naming the command. A CommandResult with ok false rejects with its own message. An unknown name
 * is rejected at once, with nothing spawned.
 */
#include "dispatch.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "commands.hpp"
#include "core/fatal.hpp"
#include "core/runtime.hpp"
#include "proxy/control.hpp"
#include "proxy/start_proxy.hpp"

namespace orvalis {

namespace {

void start(boost::asio::awaitable<CommandResult> task, std::string name,
           webshell::PagePromise resolver) {
  boost::asio::co_spawn(
      Runtime::shared().executor(), std::move(task),
      [name = std::move(name), resolver](std::exception_ptr e, CommandResult result) {
        // The exception is rethrown only to read its message; a type not derived from
        // std::exception still rejects, just without detail.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            return resolver.reject("command " + name + " failed: " + ex.what());
          } catch (...) {
            return resolver.reject("command " + name + " failed");
          }
        }
        if (result.ok)
          resolver.resolve(std::move(result.value_json));
        else
          resolver.reject(std::move(result.error));
      });
}

}  // namespace

// Each branch only creates the coroutine; its body starts when co_spawn runs it on the chosen
// worker, after this function has returned.
void dispatch_command(webshell::Invocation inv) {
  const std::string& n = inv.name;
  if (n == "start_proxy")
    start(start_proxy(), n, inv.resolver);
  else if (n == "safe_mode_key")
    start(safe_mode_key(), n, inv.resolver);
  else if (n == "get_machine_id")
    start(get_machine_id(), n, inv.resolver);
  else if (n == "get_default_interface")
    start(get_default_interface(), n, inv.resolver);
  else if (n == "find_available_port")
    start(find_available_port(), n, inv.resolver);
  else if (n == "discover_network_devices")
    start(discover_network_devices(), n, inv.resolver);
  else if (n == "close_splashscreen")
    start(close_splashscreen(inv.window), n, inv.resolver);
  else
    inv.resolver.reject("command " + n + " not found");
}

boost::asio::awaitable<CommandResult> close_splashscreen(webshell::WindowHandle window) {
  auto splash = window.window("splashscreen");
  // A missing or failing window ends the process through fatal instead of rejecting the promise.
  // The splash is closed before main is shown.
  if (!splash) fatal("no window labeled 'splashscreen' found");
  if (!splash->close()) fatal("failed to close the window labeled 'splashscreen'");
  auto main = window.window("main");
  if (!main) fatal("no window labeled 'main' found");
  if (!main->show()) fatal("failed to show the window labeled 'main'");
  co_return CommandResult::reply("null");
}

}  // namespace orvalis
