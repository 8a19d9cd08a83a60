/*
 * Hands an upgraded stream from the connection side to a single waiter through a one-slot
 * concurrent channel, with an atomic flag letting only the first complete() send.
 */
#include "upgrade.hpp"

#include "failure.hpp"

namespace kestrine::detail {

PendingUpgrade::PendingUpgrade(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

asio::awaitable<std::unique_ptr<ByteStream>> PendingUpgrade::wait() {
  auto [ec, stream] = co_await channel_.async_receive(detail::use_nothrow);
  co_return std::move(stream);
}

void PendingUpgrade::complete(std::unique_ptr<ByteStream> stream) {
  if (completed_.exchange(true)) return;
  channel_.try_send(boost::system::error_code(), std::move(stream));
}

}  // namespace kestrine::detail
