#include "proxy/capture_handler.hpp"

#include "proxy/body_decode.hpp"
#include "proxy/console.hpp"
#include "proxy/hit_record.hpp"
#include "proxy/interception.hpp"

#include <orvalis/settings.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalis::proxy {

namespace asio = boost::asio;
using kestrine::Request;
using kestrine::RequestDecision;
using kestrine::Response;

namespace {

bool is_ca_page(std::string_view uri) {
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme)) return false;
  uri.remove_prefix(scheme.size());
  if (uri.ends_with('/')) uri.remove_suffix(1);
  return uri == settings::ca_host;
}

// The local control paths; 1 for on, 0 for off, -1 for anything else.
int control_path(std::string_view uri, std::string_view token) {
  constexpr std::string_view prefix = "/dta/";
  if (!uri.starts_with(prefix)) return -1;
  uri.remove_prefix(prefix.size());
  if (!uri.starts_with(token)) return -1;
  uri.remove_prefix(token.size());
  if (uri == "/safe-mode/on") return 1;
  if (uri == "/safe-mode/off") return 0;
  return -1;
}

// The user interface sends the control requests to 127.0.0.1; a phone on the network may not.
bool from_loopback(const kestrine::RequestContext& ctx) {
  auto addr = ctx.client_addr.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

Response ca_page_response(const std::string& body) {
  Response r;
  r.status = 200;
  r.version = kestrine::HttpVersion::Http11;
  r.headers.append("Content-disposition", "attachment; filename=ca-orvalis.pem");
  r.body = kestrine::Body::from_string(body);
  return r;
}

Response control_response() {
  Response r;
  r.status = 200;
  r.version = kestrine::HttpVersion::Http11;
  r.headers.append("Content-Type", "application/json");
  r.body = kestrine::Body::from_string(
      serialize_command_response({"safe_mode", 200, "success"}));
  return r;
}

// The client's body never arrived whole: it gets this, and the connection is not reused.
Response failed_body_response(std::uint16_t status) {
  Response r;
  r.status = status;
  r.version = kestrine::HttpVersion::Http11;
  r.headers.append("Connection", "close");
  return r;
}

enum class ReadOutcome { Complete, Failed, Stalled };

// Reads the whole body; gives up when no bytes come for `idle_limit`.
asio::awaitable<ReadOutcome> read_body(kestrine::Body& body, std::string& out,
                                       std::chrono::milliseconds idle_limit) {
  using namespace asio::experimental::awaitable_operators;
  if (body.is_end_stream()) co_return ReadOutcome::Complete;
  // Grown with what arrives, never reserved from the declared length.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(idle_limit);
    auto step = co_await (body.read() || timer.async_wait(asio::use_awaitable));
    if (step.index() == 1) co_return ReadOutcome::Stalled;
    const kestrine::BodyRead& r = std::get<0>(step);
    if (r.is_end()) co_return ReadOutcome::Complete;
    if (r.is_error()) co_return ReadOutcome::Failed;
    out.append(r.data);
  }
}

struct DecodedBody {
  kestrine::HeaderMap headers;
  std::string bytes;
};

// Undoes the content codings of a body already in memory; nothing when they cannot be undone.
asio::awaitable<std::optional<DecodedBody>> decode_collected(const kestrine::HeaderMap& headers,
                                                             const std::string& raw) {
  DecodedBody out{headers, {}};
  kestrine::Body body = kestrine::Body::from_string(raw);
  if (decode_message_body(out.headers, body)) co_return std::nullopt;
  kestrine::CollectedBody collected = co_await kestrine::collect_body(body);
  if (collected.error) co_return std::nullopt;
  out.bytes = std::move(collected.data);
  co_return out;
}

}  // namespace

std::string ca_page_text(std::string_view cert_pem) {
  std::string out;
  out.reserve(cert_pem.size() + cert_pem.size() / 32);
  for (char c : cert_pem) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

HitCaptureHandler::HitCaptureHandler(SharedCaptureState state, const std::string& ca_cert_pem,
                                     std::chrono::milliseconds body_idle_limit)
    : state_(std::move(state)),
      ca_page_body_(std::make_shared<const std::string>(ca_page_text(ca_cert_pem))),
      body_idle_limit_(body_idle_limit) {}

asio::awaitable<RequestDecision> HitCaptureHandler::handle_request(kestrine::RequestContext ctx,
                                                                   Request request) {
  const std::string token = safe_mode_token();

  if (is_ca_page(request.uri)) co_return kestrine::Respond{ca_page_response(*ca_page_body_)};
  if (request.method == "CONNECT") co_return kestrine::ForwardRequest{std::move(request)};

  // The body is read before the capture lock is taken, so a slow upload holds up only itself.
  std::string body;
  switch (co_await read_body(request.body, body, body_idle_limit_)) {
    case ReadOutcome::Complete:
      break;
    case ReadOutcome::Failed:
      co_return kestrine::Respond{failed_body_response(400)};
    case ReadOutcome::Stalled:
      co_return kestrine::Respond{failed_body_response(408)};
  }

  // Codings that cannot be undone lose nothing: the request goes on as it came and the hit
  // shows the bytes as received.
  bool undecoded = false;
  if (request.headers.contains("Content-Encoding")) {
    if (auto decoded = co_await decode_collected(request.headers, body)) {
      request.headers = std::move(decoded->headers);
      body = std::move(decoded->bytes);
    } else {
      undecoded = true;
    }
  }

  auto guard = co_await state_->lock.lock();

  if (from_loopback(ctx)) {
    int mode = control_path(request.uri, token);
    if (mode >= 0) {
      state_->safe_mode = mode == 1;
      co_return kestrine::Respond{control_response()};
    }
  }

  std::string record = make_hit_record(request.method, request.uri, request.headers, body,
                                       undecoded);
  print_line("NEW HIT: ", record);
  if (!emit_proxy_event("hit", record)) fatal("Failed to emit message");

  request.body = kestrine::Body::from_string(std::move(body));
  co_return kestrine::ForwardRequest{std::move(request)};
}

asio::awaitable<bool> HitCaptureHandler::decide_interception(kestrine::RequestContext ctx,
                                                             const Request& connect) {
  co_return co_await proxy::decide_interception(*state_, ctx, connect);
}

asio::awaitable<Response> HitCaptureHandler::handle_response(kestrine::RequestContext ctx,
                                                             Response response) {
  co_return co_await proxy::handle_response(ctx, std::move(response));
}

asio::awaitable<std::optional<kestrine::WsMessage>> HitCaptureHandler::inspect_websocket_message(
    kestrine::MessageDirection direction, kestrine::WsMessage message) {
  co_return proxy::inspect_websocket_message(direction, std::move(message));
}

}  // namespace orvalis::proxy
