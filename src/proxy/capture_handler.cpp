#include "proxy/capture_handler.hpp"

#include "core/fatal.hpp"
#include "proxy/body_decode.hpp"
#include "proxy/ca_page.hpp"
#include "proxy/console.hpp"
#include "proxy/control.hpp"
#include "proxy/hit_record.hpp"
#include "proxy/interception.hpp"
#include "proxy/proxy_event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// The client's body never arrived whole: it gets this, and the connection is not reused.
Response failed_body_response(std::uint16_t status) {
  Response r;
  r.status = status;
  r.version = kestrine::HttpVersion::Http11;
  r.headers.append("Connection", "close");
  return r;
}

// Reads a body chunk by chunk; a read gives up when no bytes come for `idle_limit`.
class IdleLimitedReader {
 public:
  IdleLimitedReader(asio::any_io_executor ex, std::chrono::milliseconds idle_limit)
      : timer_(std::move(ex)), idle_limit_(idle_limit) {}

  // The next read, or nothing when the client stalled.
  asio::awaitable<std::optional<kestrine::BodyRead>> read(kestrine::Body& body) {
    using namespace asio::experimental::awaitable_operators;
    timer_.expires_after(idle_limit_);
    auto step = co_await (body.read() || timer_.async_wait(asio::use_awaitable));
    if (step.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(step));
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds idle_limit_;
};

enum class ReadOutcome { Complete, TooLarge, Failed, Stalled };

// Reads the body up to `limit` bytes into `out`. TooLarge: `out` holds its first bytes (a little
// past the limit) and the rest is still in `body`.
asio::awaitable<ReadOutcome> read_body(kestrine::Body& body, std::string& out, std::size_t limit,
                                       std::chrono::milliseconds idle_limit) {
  if (body.is_end_stream()) co_return ReadOutcome::Complete;
  // Grown with what arrives, never reserved from the declared length.
  IdleLimitedReader reader(co_await asio::this_coro::executor, idle_limit);
  for (;;) {
    auto r = co_await reader.read(body);
    if (!r) co_return ReadOutcome::Stalled;
    if (r->is_end()) co_return ReadOutcome::Complete;
    if (r->is_error()) co_return ReadOutcome::Failed;
    out.append(r->data);
    if (out.size() > limit) co_return ReadOutcome::TooLarge;
  }
}

// A body in memory that someone else owns, read without copying it.
class ViewSource final : public kestrine::BodySource {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  asio::awaitable<kestrine::BodyRead> read() override {
    if (data_.empty()) co_return kestrine::BodyRead::end();
    co_return kestrine::BodyRead::chunk(std::exchange(data_, {}));
  }
  std::optional<std::uint64_t> exact_length() const override { return data_.size(); }

 private:
  std::string_view data_;
};

enum class DecodeOutcome { Decoded, TooLarge, Failed };

// Undoes the content codings of a body in memory into `out` (and `headers`), up to `limit`
// decoded bytes. Failed: the codings cannot be undone.
asio::awaitable<DecodeOutcome> decode_collected(kestrine::HeaderMap& headers, std::string_view raw,
                                                std::size_t limit, std::string& out) {
  kestrine::Body body(std::make_unique<ViewSource>(raw));
  if (decode_message_body(headers, body)) co_return DecodeOutcome::Failed;
  for (;;) {
    kestrine::BodyRead r = co_await body.read();
    if (r.is_end()) co_return DecodeOutcome::Decoded;
    if (r.is_error()) co_return DecodeOutcome::Failed;
    if (r.data.size() > limit - out.size()) co_return DecodeOutcome::TooLarge;
    out.append(r.data);
  }
}

// Prints the hit and sends it to the windows. The texts are made before the lock is taken, so
// the lock covers only handing them over, one hit at a time.
asio::awaitable<void> publish_hit(CaptureState& state, const std::string& record) {
  std::string event = serialize_proxy_event("hit", record);
  auto guard = co_await state.lock.lock();
  print_line("NEW HIT: ", record);
  if (!emit_proxy_event_text(std::move(event))) fatal("Failed to emit message");
}

// The body of a request too large to keep: the bytes already read, then the rest as it comes,
// unchanged. Its hit, with an empty body and the length received, is published when the body
// ends, or when it is dropped unfinished (the server did not take it); a client that breaks it
// off or stalls leaves no hit.
class UnkeptBody final : public kestrine::BodySource {
 public:
  struct Hit {
    std::string method, uri;
    kestrine::HeaderMap headers;
  };

  UnkeptBody(asio::any_io_executor ex, SharedCaptureState state, Hit hit, std::string head,
             kestrine::Body rest, std::chrono::milliseconds idle_limit)
      : ex_(ex),
        state_(std::move(state)),
        hit_(std::move(hit)),
        head_(std::move(head)),
        received_(head_.size()),
        rest_(std::move(rest)),
        reader_(ex, idle_limit) {}

  ~UnkeptBody() override {
    if (published_) return;
    asio::co_spawn(ex_, publish(state_, std::move(hit_), received_), asio::detached);
  }

  asio::awaitable<kestrine::BodyRead> read() override {
    if (!head_sent_) {
      head_sent_ = true;
      co_return kestrine::BodyRead::chunk(head_);
    }
    head_ = std::string();
    auto r = co_await reader_.read(rest_);
    if (!r) {
      published_ = true;
      co_return kestrine::BodyRead::failure("no body bytes within the time limit");
    }
    if (r->is_data()) {
      received_ += r->data.size();
    } else {
      published_ = true;
      if (r->is_end()) co_await publish(state_, std::move(hit_), received_);
    }
    co_return std::move(*r);
  }

  std::optional<std::uint64_t> exact_length() const override {
    auto rest = rest_.exact_length();
    if (!rest) return std::nullopt;
    return *rest + (head_sent_ ? 0 : head_.size());
  }

 private:
  static asio::awaitable<void> publish(SharedCaptureState state, Hit hit, std::uint64_t length) {
    // Named, not a temporary bound into the awaited call: it must outlive every suspension.
    const std::string record = make_unkept_hit_record(hit.method, hit.uri, hit.headers, length);
    co_await publish_hit(*state, record);
  }

  asio::any_io_executor ex_;
  SharedCaptureState state_;
  Hit hit_;
  std::string head_;
  std::uint64_t received_;  // from the client so far
  bool head_sent_ = false;
  kestrine::Body rest_;
  IdleLimitedReader reader_;
  bool published_ = false;
};

}  // namespace

HitCaptureHandler::HitCaptureHandler(SharedCaptureState state, const std::string& ca_cert_pem,
                                     std::uint16_t listen_port,
                                     std::chrono::milliseconds body_idle_limit,
                                     std::size_t body_keep_limit)
    : state_(std::move(state)),
      ca_page_body_(std::make_shared<const std::string>(ca_page_text(ca_cert_pem))),
      body_idle_limit_(body_idle_limit),
      body_keep_limit_(body_keep_limit),
      listen_port_(listen_port) {}

asio::awaitable<RequestDecision> HitCaptureHandler::handle_request(kestrine::RequestContext ctx,
                                                                   Request request) {
  if (is_ca_page(request.uri)) co_return kestrine::Respond{ca_page_response(*ca_page_body_)};
  if (request.method == "CONNECT") co_return kestrine::ForwardRequest{std::move(request)};

  // The body is read, decoded and recorded before the capture lock is taken, so neither a slow
  // upload nor a large one holds up anyone else.
  std::string body;
  const ReadOutcome read =
      co_await read_body(request.body, body, body_keep_limit_, body_idle_limit_);
  switch (read) {
    case ReadOutcome::Complete:
    case ReadOutcome::TooLarge:
      break;
    case ReadOutcome::Failed:
      co_return kestrine::Respond{failed_body_response(400)};
    case ReadOutcome::Stalled:
      co_return kestrine::Respond{failed_body_response(408)};
  }

  if (int mode = control_path(request.uri); mode >= 0) {
    // Never captured; obeyed only when the application's own window sent it straight here: from
    // loopback, to this listener by its loopback name, with this run's key, and not through the
    // proxy itself (a request it relays or tunnels to its own port arrives from loopback too).
    if (request.method == "OPTIONS" && from_loopback(ctx))
      co_return kestrine::Respond{preflight_response(request)};
    auto host = request.headers.get("host");
    auto key = request.headers.get(kControlKeyHeader);
    if (!from_loopback(ctx) || !host || !names_this_proxy(*host, listen_port_) || !key ||
        !is_control_key(*key) || opened_by_this_process(ctx.client_addr, listen_port_))
      co_return kestrine::Respond{refused_control_response(request)};
    auto guard = co_await state_->lock.lock();
    state_->safe_mode = mode == 1;
    co_return kestrine::Respond{control_response(request)};
  }

  if (read == ReadOutcome::TooLarge) {
    // Too large to keep: the request goes on with its bytes as they come, codings and all.
    UnkeptBody::Hit hit{request.method, request.uri, request.headers};
    request.body = kestrine::Body(
        std::make_unique<UnkeptBody>(co_await asio::this_coro::executor, state_, std::move(hit),
                                     std::move(body), std::move(request.body), body_idle_limit_));
    co_return kestrine::ForwardRequest{std::move(request)};
  }

  // Codings that cannot be undone lose nothing: the request goes on as it came and the hit
  // shows the bytes as received. A body that decodes to more than the limit goes on as it came
  // too, and its hit keeps no body.
  bool undecoded = false;
  std::string record;
  if (request.headers.contains("Content-Encoding")) {
    kestrine::HeaderMap headers = request.headers;
    std::string decoded;
    switch (co_await decode_collected(headers, body, body_keep_limit_, decoded)) {
      case DecodeOutcome::Decoded:
        request.headers = std::move(headers);
        body = std::move(decoded);
        break;
      case DecodeOutcome::Failed:
        undecoded = true;
        break;
      case DecodeOutcome::TooLarge:
        decoded = std::string();
        record = make_unkept_hit_record(request.method, request.uri, request.headers, body.size());
        break;
    }
  }
  if (record.empty())
    record = make_hit_record(request.method, request.uri, request.headers, body, undecoded);
  co_await publish_hit(*state_, record);
  record = std::string();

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
