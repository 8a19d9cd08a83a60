#pragma once
// The commands that pages invoke, each a coroutine on the shared runtime. The dispatcher maps
// their names to these.
#include "core/command.hpp"

#include <boost/asio/awaitable.hpp>

namespace orvalis {

boost::asio::awaitable<CommandResult> start_proxy();               // src/proxy
boost::asio::awaitable<CommandResult> safe_mode_key();             // src/proxy/control.cpp
boost::asio::awaitable<CommandResult> get_machine_id();            // machine facts
boost::asio::awaitable<CommandResult> get_default_interface();     // machine facts
boost::asio::awaitable<CommandResult> find_available_port();       // machine facts
boost::asio::awaitable<CommandResult> discover_network_devices();  // mDNS discovery

}  // namespace orvalis
