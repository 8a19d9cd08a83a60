#pragma once
// The websocket relay task.
#include <kestrine/message.hpp>
#include <kestrine/upstream_client.hpp>

#include "routine.hpp"
#include "upgrade.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace kestrine::detail {

// Setting for the relay's upstream connections. When given, its trust anchors stand in for the
// upstream client's on wss connections.
class WebsocketConnector {
 public:
  explicit WebsocketConnector(TrustAnchors anchors);
  const TrustAnchors& trust_anchors() const noexcept { return anchors_; }
  // Made once, for every connection.
  std::shared_ptr<detail::TlsClient> tls_client() const { return tls_; }

 private:
  TrustAnchors anchors_;
  std::shared_ptr<detail::TlsClient> tls_;
};

// Started once the 101 has been decided: waits for `upgrade`, then relays between the client and
// `head.uri` (scheme ws or wss). `head` is the client's request without its body.
boost::asio::awaitable<void> websocket_task(ProxyContext ctx, Request head,
                                            std::shared_ptr<PendingUpgrade> upgrade);

}  // namespace kestrine::detail
