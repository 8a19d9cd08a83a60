// The websocket relay: the routine has answered the client's upgrade; this connects upstream and
// runs one forwarder per direction, each message passing the message hook on its way.
#include "websocket_relay.hpp"

#include "connector.hpp"
#include "http1_codec.hpp"
#include "limits.hpp"
#include "tls_client.hpp"
#include "uri.hpp"
#include "websocket_endpoint.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <optional>
#include <string_view>

namespace kestrine::detail {

namespace {

namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

struct UpstreamTarget {
  Destination destination;
  bool tls = false;
  std::string path_query;
};

std::optional<UpstreamTarget> upstream_target(std::string_view uri) {
  auto parts = split_target(uri);
  if (parts.form != TargetForm::Absolute) return std::nullopt;
  UpstreamTarget t;
  t.tls = iequals(parts.scheme, "wss");
  std::optional<std::uint16_t> default_port;
  if (t.tls || iequals(parts.scheme, "ws")) default_port = t.tls ? 443 : 80;
  auto destination = parse_destination(parts.authority, default_port);
  if (!destination) return std::nullopt;
  t.destination = std::move(*destination);
  t.path_query = origin_form(parts.path_query);
  return t;
}

constexpr std::array<std::string_view, 5> handshake_fields = {
    "Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"};

// The client's request head as the upstream handshake; empty when one of the handshake fields
// is missing.
std::optional<std::string> handshake_request(const Request& head, std::string_view path_query) {
  std::string out;
  out.append("GET ").append(path_query);
  out.append(head.version == HttpVersion::Http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (auto name : handshake_fields) {
    bool found = false;
    for (const auto& f : head.headers) {
      if (!iequals(f.name, name)) continue;
      append_header_line(out, name, f.value, NameCase::AsStored);
      found = true;
    }
    if (!found) return std::nullopt;
  }
  const auto names = head.extensions.header_case_recorded ? NameCase::AsStored : NameCase::Lower;
  const HopByHop hop(head.headers);
  for (const auto& f : head.headers) {
    bool first = false;
    for (auto name : handshake_fields) first = first || iequals(f.name, name);
    // Neither end of the relay speaks an extension: offered upstream, one could be chosen there
    // that the relay cannot read, and the client was told of none.
    if (first || iequals(f.name, "sec-websocket-extensions")) continue;
    if (hop.drops(f.name) || is_framing_header(f.name)) continue;
    append_header_line(out, f.name, f.value, names);
  }
  out.append("\r\n");
  return out;
}

// Sends the handshake and checks the answer against the client's key. `rest` gets what the
// server sent past its answer.
asio::awaitable<error_code> client_handshake(ByteStream& stream, const std::string& request,
                                             std::string_view key, std::string& rest) {
  auto [wec, n] = co_await asio::async_write(stream, asio::buffer(request), use_nothrow);
  if (wec) co_return wec;
  ResponseReader reader(stream);
  Response answer;
  if (co_await reader.read_head(answer) != HeadStatus::Ok)
    co_return websocket::error::upgrade_declined;
  if (answer.status != 101 || !header_has_token(answer.headers, "upgrade", "websocket") ||
      !header_has_token(answer.headers, "connection", "upgrade") ||
      answer.headers.get("sec-websocket-accept") != websocket_accept_key(key))
    co_return websocket::error::upgrade_declined;
  rest = reader.take_buffered();
  co_return error_code{};
}

}  // namespace

asio::awaitable<void> message_forwarder(MessageDirection direction, WsReceiveHalf source,
                                        WsSendHalf destination,
                                        std::shared_ptr<MessageHooks> hooks) {
  for (;;) {
    WsReceived got = co_await source.receive();
    if (got.state == WsReceived::State::Finished) co_return;
    if (got.state == WsReceived::State::Failed) {
      WsMessage close;
      close.kind = WsMessage::Kind::Close;
      co_await destination.send(std::move(close));
      co_return;
    }
    std::optional<WsMessage> out =
        co_await hooks->inspect_websocket_message(direction, std::move(got.message));
    // A failed send is not this direction's end: its source decides that.
    if (out) co_await destination.send(std::move(*out));
  }
}

asio::awaitable<error_code> handle_websocket(ProxyContext ctx, std::shared_ptr<WsEndpoint> client,
                                             Request head) {
  std::string upstream_uri = head.uri;
  auto target = upstream_target(upstream_uri);
  if (!target) co_return asio::error::invalid_argument;

  auto resolver = ctx.client ? ctx.client->resolver() : system_resolver();
  auto connected = co_await connect_destination(*resolver, target->destination.host,
                                                target->destination.port, ctx.destinations);
  if (!connected) co_return connected.error();

  // A server that never finishes the handshake is given up as the HTTP client gives up one that
  // never answers a request.
  const auto unanswered_after =
      ctx.client ? ctx.client->response_head_timeout() : HttpClientOptions{}.response_head_timeout;
  std::unique_ptr<ByteStream> stream;
  if (target->tls) {
    std::shared_ptr<TlsClient> tls = ctx.websocket_connector ? ctx.websocket_connector->tls_client()
                                     : ctx.client            ? ctx.client->tls_client()
                                                             : nullptr;
    if (!tls) co_return asio::error::operation_not_supported;
    auto opened =
        co_await tls->connect(std::move(*connected), target->destination.host, unanswered_after);
    if (!opened) co_return opened.error();
    stream = std::move(*opened);
  } else {
    stream = make_byte_stream(std::move(*connected));
  }

  auto request = handshake_request(head, target->path_query);
  if (!request) co_return websocket::error::no_host;
  std::string rest;
  Deadline unanswered(stream->get_executor());
  unanswered.arm(*stream, unanswered_after);
  error_code hec =
      co_await client_handshake(*stream, *request, *head.headers.get("sec-websocket-key"), rest);
  unanswered.disarm();
  if (unanswered.expired()) co_return asio::error::timed_out;
  if (hec) co_return hec;
  auto upstream = co_await WsEndpoint::client(std::move(stream), std::move(rest), client.get());
  if (!upstream) co_return upstream.error();
  // Both ends and both forwarders share one strand: a message passes from its source to its
  // destination without a hop between strands.
  const auto strand = client->executor();

  auto [client_rx, client_tx] = WsEndpoint::split(std::move(client));
  auto [upstream_rx, upstream_tx] = WsEndpoint::split(std::move(*upstream));
  MessageDirection to_server{MessageDirection::Kind::ClientToServer, ctx.client_addr, upstream_uri};
  MessageDirection to_client{MessageDirection::Kind::ServerToClient, ctx.client_addr,
                             std::move(upstream_uri)};
  spawn_traced(strand,
               message_forwarder(std::move(to_server), std::move(client_rx), std::move(upstream_tx),
                                 ctx.message_hooks),
               Span("message_forwarder"));
  spawn_traced(strand,
               message_forwarder(std::move(to_client), std::move(upstream_rx), std::move(client_tx),
                                 ctx.message_hooks),
               Span("message_forwarder"));
  co_return error_code{};
}

WebsocketConnector::WebsocketConnector(TrustAnchors anchors)
    : anchors_(std::move(anchors)), tls_(std::make_shared<detail::TlsClient>(anchors_)) {}

asio::awaitable<void> websocket_task(ProxyContext ctx, Request head,
                                     std::shared_ptr<PendingUpgrade> upgrade) {
  if (!upgrade) co_return;
  auto stream = co_await upgrade->wait();
  if (!stream) co_return;
  auto client =
      co_await detail::WsEndpoint::server(std::move(stream), detail::shared_limits_of(ctx));
  if (!client) co_return;
  [[maybe_unused]] Span span("handle_websocket");
  // A failure drops the client endpoint here, which closes its connection without a close
  // message.
  co_await detail::handle_websocket(std::move(ctx), std::move(*client), std::move(head));
}

}  // namespace kestrine::detail
