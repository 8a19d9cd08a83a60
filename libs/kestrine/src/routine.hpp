#pragma once
// The per-request routine: request hook, CONNECT, websocket upgrade, forwarding upstream and the
// response or error hook. Every request ends with exactly one response.
#include <kestrine/context.hpp>
#include <kestrine/hooks.hpp>
#include <kestrine/message.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrine::detail {

// A named tracing scope. Nothing subscribes to the engine's spans, so they record nothing.
class Span {
 public:
  explicit constexpr Span(std::string_view name) noexcept : name_(name) {}
  constexpr std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
};

// Runs `proxy` inside the span "proxy".
boost::asio::awaitable<Response> instrumented_proxy(ProxyContext ctx, Request request);
boost::asio::awaitable<Response> proxy(ProxyContext ctx, Request request);

// 400, HTTP/1.1, no headers, empty body.
Response bad_request_response();
// 403 with a short plain-text body: the destination is this computer itself.
Response refused_destination_response();

// Starts `task` detached, on a strand of its own over the executor's runtime. Nothing tracks it.
void spawn_traced(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                  Span span);
// The same on a strand the caller shares with other tasks (the two forwarders of a relay).
void spawn_traced(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                  boost::asio::awaitable<void> task, Span span);

// True when a value of header `name`, split at commas and trimmed of SP, HT, LF, FF and CR,
// has a piece equal to `token` ignoring ASCII case. Every value of a repeated header is searched.
bool header_has_token(const HeaderMap& headers, std::string_view name, std::string_view token);
// "Connection" lists "Upgrade" and "Upgrade" lists "websocket".
bool is_websocket_upgrade(const HeaderMap& headers);
// The upstream URI of an upgrade: scheme "ws" for http or none, "wss" for any other scheme.
// Empty when the target carries no authority (origin form, authority form, "*").
std::optional<std::string> websocket_uri(std::string_view target);
// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string websocket_accept_key(std::string_view key);
// Host removed, Cookie headers joined with "; ", version HTTP/1.1.
void normalize_request(Request& request);

}  // namespace kestrine::detail
