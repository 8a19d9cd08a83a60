#pragma once
// Runs one command coroutine to its end on the calling thread.
#include "core/command.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace orvalis::testing {

inline CommandResult run_command(boost::asio::awaitable<CommandResult> (*command)()) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, command(), boost::asio::use_future);
  context.run();
  return result.get();
}

}  // namespace orvalis::testing
