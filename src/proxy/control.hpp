#pragma once
// The safe-mode control path: its token, its replies, and what makes a control request the
// application's own: a key made afresh for each run that only the application's windows get (by
// a command, never in the interface's files), sent in a header that a foreign page cannot add
// without a preflight, to the proxy's own address, from a program other than the proxy itself.
#include "core/command.hpp"

#include <kestrine/hooks.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::proxy {

inline constexpr std::string_view kControlKeyHeader = "X-Orvalis-Control";

// The control paths' token, joined anew from its pieces on every call.
std::string safe_mode_token();

// The local control paths; 1 for on, 0 for off, -1 for anything else.
int control_path(std::string_view uri);

// The user interface sends the control requests to 127.0.0.1; a phone on the network may not.
bool from_loopback(const kestrine::RequestContext& ctx);

// This run's key: 64 hex digits from the system's secure random source, made on first use.
const std::string& control_key();

// Compared in constant time.
bool is_control_key(std::string_view candidate);

// The Host of a request meant for this proxy's own listener on loopback (127.0.0.1, localhost or
// [::1], at `listen_port`); a name of any other host, even one that resolves to loopback, is not.
bool names_this_proxy(std::string_view host, std::uint16_t listen_port);

// True when the client's end of the connection belongs to this process: the proxy relaying or
// tunnelling to its own listener. Also true when that cannot be found out.
bool opened_by_this_process(const boost::asio::ip::tcp::endpoint& client,
                            std::uint16_t listen_port);

// Origins of the application's own pages: its scheme and, in a build that loads the interface
// from a development server (`dev_server`, a URL), that server's origin; no other page, even one
// on loopback.
bool is_page_origin(std::string_view origin, std::string_view dev_server);
// With the development server the program was built with (none in a shipped build).
bool is_page_origin(std::string_view origin);

struct CommandResponse {
  std::string cmd;
  std::int32_t status = 0;
  std::string message;
};
// {"cmd":…,"status":…,"message":…}
std::string serialize_command_response(const CommandResponse& response);

// The answers to control requests, which the application's pages may read: done, refused, and
// the browser's preflight (allowed for the application's own pages only).
kestrine::Response control_response(const kestrine::Request& request);
kestrine::Response refused_control_response(const kestrine::Request& request);
kestrine::Response preflight_response(const kestrine::Request& request);

}  // namespace orvalis::proxy

namespace orvalis {

// The safe_mode_key command: this run's key as a JSON string, for the application's windows.
boost::asio::awaitable<CommandResult> safe_mode_key();

}  // namespace orvalis
