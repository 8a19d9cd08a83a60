// Commands whose implementation is not part of this build yet answer with a clear rejection.
// Each implementation removes its entry here when it lands.
#include "commands.hpp"

namespace orvalis {

namespace {
boost::asio::awaitable<CommandResult> not_available(const char* name) {
  co_return CommandResult::reject(std::string("command ") + name + " is not available in this build");
}
}  // namespace

boost::asio::awaitable<CommandResult> start_proxy() { return not_available("start_proxy"); }

}  // namespace orvalis
