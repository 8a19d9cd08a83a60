#pragma once
// The contract between the engine and the application: the hooks it calls for every
// request, response and websocket message.
#include <kestrine/message.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kestrine {

struct RequestContext {
  // The client's connection to the listening socket (for tunnel requests: the one that carried
  // the CONNECT).
  boost::asio::ip::tcp::endpoint client_addr;
};

struct ForwardRequest {
  Request request;
};
struct Respond {
  Response response;
};
using RequestDecision = std::variant<ForwardRequest, Respond>;

// The failure of an upstream exchange, as the HTTP client reports it.
struct UpstreamError {
  boost::system::error_code code;
  std::string message;
};

// A websocket message.
struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
  Kind kind = Kind::Text;
  std::string payload;  // Text: UTF-8; Frame: the raw frame bytes
  // Close only: the close frame, when the message carries one.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// The message's debug form on one line: its kind and its content in parentheses, such as
// Text("hi"), Binary([1, 2]), Close(1000, "bye") or Close(None). Control characters in texts
// are escaped, so the form never spans lines. A large message shows its start only and counts
// the rest: its first 256 bytes, then ", ... N more" inside the brackets; a text's first 4096
// bytes, then " ... N more bytes" after the quotes.
std::string debug_text(const WsMessage& message);

struct MessageDirection {
  enum class Kind { ClientToServer, ServerToClient };
  Kind kind = Kind::ClientToServer;
  boost::asio::ip::tcp::endpoint client;  // src for ClientToServer, dst for ServerToClient
  std::string upstream_uri;               // dst for ClientToServer, src for ServerToClient
};

// Implemented by the application. The engine holds it through a shared_ptr: every copy that the
// engine makes per connection and per request shares the one object, which must be usable from
// any worker thread. Arguments passed by reference stay alive until the returned operation ends.
class HttpHooks {
 public:
  virtual ~HttpHooks() = default;
  virtual boost::asio::awaitable<RequestDecision> handle_request(RequestContext ctx,
                                                                 Request request) = 0;
  virtual boost::asio::awaitable<bool> decide_interception(RequestContext ctx,
                                                           const Request& connect) = 0;
  virtual boost::asio::awaitable<Response> handle_response(RequestContext ctx,
                                                           Response response) = 0;
  // Default: status 502, HTTP/1.1, no headers, empty body; the error is discarded silently.
  virtual boost::asio::awaitable<Response> handle_error(RequestContext ctx, UpstreamError error);
};

class MessageHooks {
 public:
  virtual ~MessageHooks() = default;
  // Present: send it on to the direction's destination. Absent: drop the message.
  virtual boost::asio::awaitable<std::optional<WsMessage>> inspect_websocket_message(
      MessageDirection direction, WsMessage message) = 0;
};

}  // namespace kestrine
