// Commands whose implementation is not part of this build yet answer with a clear rejection.
// Each implementation removes its entry here when it lands.
#include "commands.hpp"

namespace orvalis {

namespace {
boost::asio::awaitable<CommandResult> not_available(const char* name) {
  co_return CommandResult::reject(std::string("command ") + name + " is not available in this build");
}
}  // namespace

boost::asio::awaitable<CommandResult> get_machine_id() { return not_available("get_machine_id"); }
boost::asio::awaitable<CommandResult> get_default_interface() {
  return not_available("get_default_interface");
}
boost::asio::awaitable<CommandResult> find_available_port() {
  return not_available("find_available_port");
}
boost::asio::awaitable<CommandResult> discover_network_devices() {
  return not_available("discover_network_devices");
}

}  // namespace orvalis
