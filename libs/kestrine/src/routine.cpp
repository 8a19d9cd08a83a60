/*
 * Handles one proxied request, from the request hook to its response. The hook may answer
 * directly. Otherwise a CONNECT starts a detached tunnel task and returns 200, and a websocket
 * upgrade is validated, checked against the destination policy when that policy is limited, handed
 * to a detached relay task and answered 101. Any other request is normalized and sent upstream,
 * and its response or error passes through the response or error hook. A refused destination gets
 * a 403 without reaching any hook.
 */
#include "routine.hpp"

#include <kestrine/upstream_client.hpp>

#include "connector.hpp"
#include "executor.hpp"
#include "tunnel.hpp"
#include "uri.hpp"
#include "websocket_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>

#include <array>
#include <exception>

namespace kestrine::detail {

namespace asio = boost::asio;

namespace {

std::string_view trim_token(std::string_view s) {
  constexpr std::string_view ws = " \t\n\f\r";
  auto b = s.find_first_not_of(ws);
  // A value made only of whitespace trims to empty.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool header_has_token(const HeaderMap& headers, std::string_view name, std::string_view token) {
  for (const auto& f : headers) {
    if (!iequals(f.name, name)) continue;
    std::string_view v = f.value;
    // Each comma-separated piece is tested in turn. For example, "keep-alive, Upgrade" splits into
    // "keep-alive" and " Upgrade", and the second trims to "Upgrade", which matches "upgrade".
    for (;;) {
      auto comma = v.find(',');
      if (iequals(trim_token(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool is_websocket_upgrade(const HeaderMap& headers) {
  return header_has_token(headers, "connection", "upgrade") &&
         header_has_token(headers, "upgrade", "websocket");
}

std::optional<std::string> websocket_uri(std::string_view target) {
  auto parts = detail::split_target(target);
  if (parts.form != detail::TargetForm::Absolute || parts.authority.empty()) return std::nullopt;
  // Any scheme other than http, https included, maps to wss.
  std::string out = iequals(parts.scheme, "http") ? "ws://" : "wss://";
  out.append(parts.authority);
  out.append(detail::origin_form(parts.path_query));
  return out;
}

std::string websocket_accept_key(std::string_view key) {
  // The fixed GUID of the WebSocket handshake is appended to the client's key before hashing.
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(guid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
  // SHA-1 gives 20 bytes, so the buffer holds 4 * ((20 + 2) / 3) = 28 base64 characters; the
  // string is then cut to the count that EVP_EncodeBlock returns.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                          static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void normalize_request(Request& request) {
  request.headers.remove("host");
  auto cookies = request.headers.get_all("cookie");
  // A single Cookie header is left alone, while two headers "a=1" and "b=2" become one header
  // "a=1; b=2".
  if (cookies.size() > 1) {
    std::string joined;
    for (auto c : cookies) {
      if (!joined.empty()) joined.append("; ");
      joined.append(c);
    }
    request.headers.set("cookie", std::move(joined));
  }
  request.version = HttpVersion::Http11;
}

Response bad_request_response() {
  Response r;
  r.status = 400;
  return r;
}

Response refused_destination_response() {
  Response r;
  r.status = 403;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = Body::from_string("This proxy does not forward to the computer it runs on.\n");
  return r;
}

void spawn_traced(const asio::any_io_executor& ex, asio::awaitable<void> task, Span span) {
  // Each detached task gets a new strand over the base executor, so its ordering is tied to no
  // other task.
  spawn_traced(asio::make_strand(detail::base_executor(ex)), std::move(task), std::move(span));
}

void spawn_traced(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<void> task,
                  Span) {
  // The span goes unused, and the completion handler drops any exception, so a failing task ends
  // without a trace.
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr) {});
}

asio::awaitable<Response> proxy(ProxyContext ctx, Request request) {
  RequestDecision decision =
      co_await ctx.http_hooks->handle_request(ctx.request_context(), std::move(request));
  // A Respond decision is returned as it is, without passing through the response hook.
  if (auto* respond = std::get_if<Respond>(&decision)) co_return std::move(respond->response);
  Request req = std::move(std::get<ForwardRequest>(decision).request);

  if (req.method == "CONNECT") {
    auto authority = connect_authority(req.uri);
    if (!authority) co_return bad_request_response();
    auto ex = co_await asio::this_coro::executor;
    // The tunnel is spawned before the 200 is returned, and the 200 carries no body.
    spawn_traced(ex, process_connect(std::move(ctx), std::move(req), std::move(*authority)),
                 Span("process_connect"));
    Response ok;
    ok.status = 200;
    co_return ok;
  }

  if (is_websocket_upgrade(req.headers)) {
    // upgrade_websocket
    req.body = Body();
    auto uri = websocket_uri(req.uri);
    if (!uri) co_return bad_request_response();
    auto key = req.headers.get("sec-websocket-key");
    auto version = req.headers.get("sec-websocket-version");
    // Only version 13 is accepted; a missing key or a missing version also gives 400.
    if (!key || !version || *version != "13") co_return bad_request_response();
    // Checked before the 101, so that the client hears why; the relay's connection is checked
    // again as it is made.
    if (ctx.destinations.limited()) {
      auto parts = detail::split_target(*uri);
      auto target =
          detail::parse_destination(parts.authority, iequals(parts.scheme, "ws") ? 80 : 443);
      if (!target) co_return bad_request_response();
      auto resolver = ctx.client ? ctx.client->resolver() : system_resolver();
      auto resolved = co_await detail::resolve_destination(*resolver, target->host, target->port,
                                                           ctx.destinations);
      // Only a refusal by the policy gives 403. A resolution that fails for any other reason still
      // goes on to the 101.
      if (!resolved && detail::is_refused(resolved.error()))
        co_return refused_destination_response();
    }
    Response switching;
    switching.status = 101;
    switching.headers.append("connection", "upgrade");
    switching.headers.append("upgrade", "websocket");
    switching.headers.append("Sec-WebSocket-Accept", websocket_accept_key(*key));
    switching.body = Body::from_string("switching to websocket protocol");
    req.uri = std::move(*uri);
    // The upgrade handle moves into the relay task along with the rewritten request.
    auto upgrade = std::move(req.extensions.upgrade);
    auto ex = co_await asio::this_coro::executor;
    spawn_traced(ex, websocket_task(std::move(ctx), std::move(req), std::move(upgrade)),
                 Span("websocket"));
    co_return switching;
  }

  normalize_request(req);
  RequestContext rc = ctx.request_context();
  ClientResult result = co_await ctx.client->request(std::move(req), ctx.destinations);
  if (auto* response = std::get_if<Response>(&result))
    co_return co_await ctx.http_hooks->handle_response(rc, std::move(*response));
  // A refused destination skips the error hook and gets the fixed 403.
  if (detail::is_refused(std::get<UpstreamError>(result).code))
    co_return refused_destination_response();
  co_return co_await ctx.http_hooks->handle_error(rc, std::move(std::get<UpstreamError>(result)));
}

asio::awaitable<Response> instrumented_proxy(ProxyContext ctx, Request request) {
  [[maybe_unused]] Span span("proxy");
  co_return co_await proxy(std::move(ctx), std::move(request));
}

}  // namespace kestrine::detail

namespace kestrine {

std::optional<std::string> connect_authority(std::string_view target) {
  auto parts = detail::split_target(target);
  // Both the authority form ("example.com:443") and the absolute form are accepted; the authority
  // must parse and is returned exactly as written.
  if (parts.form != detail::TargetForm::Authority && parts.form != detail::TargetForm::Absolute)
    return std::nullopt;
  if (!detail::parse_authority(parts.authority)) return std::nullopt;
  return std::string(parts.authority);
}

}  // namespace kestrine
