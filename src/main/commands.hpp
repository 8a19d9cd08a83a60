#pragma once
// The application's commands that pages invoke, each a coroutine on the shared runtime. The
// dispatcher maps their names to these and to the proxy's own (proxy/start_proxy.hpp,
// proxy/control.hpp).
#include "core/command.hpp"

#include <boost/asio/awaitable.hpp>

namespace orvalis {

boost::asio::awaitable<CommandResult> get_machine_id();            // machine facts
boost::asio::awaitable<CommandResult> get_default_interface();     // machine facts
boost::asio::awaitable<CommandResult> find_available_port();       // machine facts
boost::asio::awaitable<CommandResult> discover_network_devices();  // mDNS discovery

}  // namespace orvalis
