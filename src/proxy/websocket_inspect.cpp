/*
 * Prints each WebSocket message's debug text to the console and passes the message on unchanged,
 * whatever its direction.
 */
#include "proxy/console.hpp"
#include "proxy/interception.hpp"

namespace orvalis::proxy {

std::optional<kestrine::WsMessage> inspect_websocket_message(const kestrine::MessageDirection&,
                                                             kestrine::WsMessage message) {
  print_line({}, kestrine::debug_text(message));
  return message;
}

}  // namespace orvalis::proxy
