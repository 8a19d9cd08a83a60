#pragma once
// The native end of the page's command invocation.
#include <webshell/command.hpp>

#include <boost/asio/awaitable.hpp>

#include "core/command.hpp"

namespace orvalis {

// Starts the named command on the shared runtime and returns at once; the reply goes through
// the invocation's resolver. Unknown names are rejected with "command <name> not found".
void dispatch_command(webshell::Invocation invocation);

// Closes "splashscreen", then shows "main"; replies null.
boost::asio::awaitable<CommandResult> close_splashscreen(webshell::WindowHandle window);

}  // namespace orvalis
