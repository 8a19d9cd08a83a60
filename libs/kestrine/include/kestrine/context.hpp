#pragma once
// What the engine hands every request: the handles it shares between connections.
#include <kestrine/destination.hpp>
#include <kestrine/hooks.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace kestrine {

class HttpClient;
class CertAuthority;
namespace detail {
struct EngineLimits;
class WebsocketConnector;
}  // namespace detail

// The engine's state as one request sees it: shared handles only, so a copy costs a few
// reference-count increments.
struct ProxyContext {
  std::shared_ptr<HttpClient> client;
  // Setting for the websocket relay's upstream connections; this system gives none.
  std::shared_ptr<const detail::WebsocketConnector> websocket_connector;
  boost::asio::ip::tcp::endpoint client_addr;
  // Where this client's requests may lead; set per listener connection.
  DestinationPolicy destinations;
  std::shared_ptr<CertAuthority> ca;
  std::shared_ptr<HttpHooks> http_hooks;
  std::shared_ptr<MessageHooks> message_hooks;
  // The server's deadlines and budgets; none: the defaults.
  std::shared_ptr<const detail::EngineLimits> limits;

  RequestContext request_context() const { return RequestContext{client_addr}; }
};

}  // namespace kestrine
