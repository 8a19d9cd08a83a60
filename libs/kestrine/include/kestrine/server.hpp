#pragma once
// The engine's entry point: listening, accepting, draining.
#include <kestrine/context.hpp>
#include <kestrine/error.hpp>
#include <kestrine/hooks.hpp>
#include <kestrine/options.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrine {

// A fully configured server: its listening socket and options are used unchanged.
struct HttpServer {
  boost::asio::ip::tcp::acceptor acceptor;
  Http1Options options;
  Http2Options http2;
};

class ProxyBuilder {
 public:
  // Listening, one of three forms. The first two use title-case response names and record the
  // case of request names.
  ProxyBuilder& with_addr(boost::asio::ip::tcp::endpoint addr);
  ProxyBuilder& with_listener(boost::asio::ip::tcp::acceptor listener);  // bound and listening
  ProxyBuilder& with_server(HttpServer server);

  ProxyBuilder& with_ca(std::shared_ptr<CertAuthority> ca);
  ProxyBuilder& with_client(std::shared_ptr<HttpClient> client);
  ProxyBuilder& with_http_hooks(std::shared_ptr<HttpHooks> hooks);
  ProxyBuilder& with_message_hooks(std::shared_ptr<MessageHooks> hooks);
  ProxyBuilder& with_websocket_connector(
      std::shared_ptr<const detail::WebsocketConnector> connector);
  ProxyBuilder& with_websocket_options(WebsocketOptions options);
  // Each accepted connection is served wholly on one of these, taken in turn: its sockets,
  // timers and upstream connections stay there. None given: on the executor run() is awaited on.
  ProxyBuilder& with_workers(std::vector<boost::asio::any_io_executor> workers);
  // When it completes (or fails), accepting stops and the listener's connections drain.
  ProxyBuilder& with_graceful_shutdown(boost::asio::awaitable<void> signal);

  // Serves until the shutdown signal and the drain are done. ProxyError::Network at once when
  // the listening socket cannot be opened. Throws std::logic_error when an input is missing.
  boost::asio::awaitable<std::optional<ProxyError>> run() &&;

 private:
  friend boost::asio::awaitable<std::optional<ProxyError>> run_proxy(ProxyBuilder builder);
  std::variant<std::monostate, boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::acceptor,
               HttpServer>
      listening_;
  ProxyContext shared_;
  std::vector<boost::asio::any_io_executor> workers_;
  WebsocketOptions websocket_;
  std::optional<boost::asio::awaitable<void>> shutdown_;
};

}  // namespace kestrine
