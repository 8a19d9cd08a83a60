#pragma once
// The engine's entry point (listening, accepting, draining) and the serving of tunnel streams.
#include <kestrine/error.hpp>
#include <kestrine/hooks.hpp>
#include <kestrine/proxy.hpp>
#include <kestrine/stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrine {

// HTTP/1 options of a server.
struct Http1Options {
  // Response header names without a case record are written in title case ("Content-Type");
  // otherwise in lower case.
  bool title_case_headers = false;
  // The case of each request header name is recorded with the request.
  bool preserve_header_case = false;
};

// A fully configured server: its listening socket and options are used unchanged.
struct HttpServer {
  boost::asio::ip::tcp::acceptor acceptor;
  Http1Options options;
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
  ProxyBuilder& with_websocket_connector(std::shared_ptr<const WebsocketConnector> connector);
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
  std::optional<boost::asio::awaitable<void>> shutdown_;
};

// What each request inside one tunnel needs.
struct TunnelStreamService {
  ProxyContext context;   // the tunnel task's; client_addr is the CONNECT connection's
  std::string scheme;     // "http" or "https"
  std::string authority;  // the CONNECT target as sent
};

// scheme://authority followed by the target's path and query; empty for a target without a
// path (authority form, "*").
std::optional<std::string> intercepted_request_uri(std::string_view scheme,
                                                   std::string_view authority,
                                                   std::string_view target);

// HTTP/1.0 and 1.1 requests get the tunnel's scheme and authority (400 when the target has no
// path), then go to `proxy`; other versions keep their URI.
boost::asio::awaitable<Response> rewrite_intercepted_request_uri(const TunnelStreamService& service,
                                                                 Request request);

// Serves one tunnel stream (plain or TLS) as HTTP until the client closes it, it fails or it is
// upgraded. Response names without a case record are written in lower case.
boost::asio::awaitable<boost::system::error_code> serve_stream(ProxyContext ctx,
                                                               std::unique_ptr<ByteStream> stream,
                                                               std::string scheme,
                                                               std::string authority);

}  // namespace kestrine
