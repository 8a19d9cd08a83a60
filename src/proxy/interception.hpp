#pragma once
// The pass-through hooks: which tunnels to intercept, the response hook and the websocket hook.
#include "proxy/capture_state.hpp"

#include <kestrine/hooks.hpp>

#include <optional>

namespace orvalis::proxy {

// Safe mode off: every tunnel. On: only tunnels whose Host (or CONNECT authority) contains one
// of the analytics hosts. Waits for the capture lock.
boost::asio::awaitable<bool> decide_interception(CaptureState& state,
                                                 const kestrine::RequestContext& ctx,
                                                 const kestrine::Request& connect);

// Undoes the response's content codings on the way to the client.
boost::asio::awaitable<kestrine::Response> handle_response(const kestrine::RequestContext& ctx,
                                                           kestrine::Response response);

// Prints the message's debug form on one line and hands it back.
std::optional<kestrine::WsMessage> inspect_websocket_message(
    const kestrine::MessageDirection& direction, kestrine::WsMessage message);

}  // namespace orvalis::proxy
