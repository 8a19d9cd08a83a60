// Stand-in until the websocket relay lands: the upgraded connection is closed.
#include <kestrine/websocket.hpp>

namespace kestrine {

boost::asio::awaitable<void> websocket_task(ProxyContext, Request,
                                            std::shared_ptr<PendingUpgrade> upgrade) {
  if (!upgrade) co_return;
  auto stream = co_await upgrade->wait();
  if (stream) stream->close();
}

}  // namespace kestrine
