#pragma once
// The websocket relay task.
#include <kestrine/message.hpp>
#include <kestrine/proxy.hpp>
#include <kestrine/upgrade.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrine {

// Settings for the relay's upstream connections; defined by the relay.
class WebsocketConnector;

// Started once the 101 has been decided: waits for `upgrade`, then relays between the client and
// `head.uri` (scheme ws or wss). `head` is the client's request without its body.
boost::asio::awaitable<void> websocket_task(ProxyContext ctx, Request head,
                                            std::shared_ptr<PendingUpgrade> upgrade);

}  // namespace kestrine
