#include "http1_server.hpp"

#include "http2_server.hpp"
#include "routine.hpp"
#include "upgrade.hpp"
#include "uri.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <charconv>

namespace kestrine {

namespace detail {

namespace {

using boost::system::error_code;
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An unread request body up to this size is read and dropped so the connection can go on;
// a longer one closes the connection.
constexpr std::uint64_t unread_body_drain_limit = 1 << 20;

struct ConnState {
  explicit ConnState(ByteStream& s) : reader(s) {}
  RequestReader reader;
  bool continue_pending = false;  // the client waits for "100 Continue" before its body
};

class IncomingBody final : public BodySource {
 public:
  explicit IncomingBody(std::shared_ptr<ConnState> conn) : conn_(std::move(conn)) {}

  asio::awaitable<BodyRead> read() override {
    if (conn_->continue_pending) {
      conn_->continue_pending = false;
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      ByteStream* s = conn_->reader.stream();
      if (!s) co_return BodyRead::failure("connection handed over");
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(go_on), use_nothrow);
      if (ec) co_return BodyRead::failure(ec.message());
    }
    co_return co_await conn_->reader.read_body();
  }
  std::optional<std::uint64_t> exact_length() const override {
    return conn_->reader.body_remaining();
  }

 private:
  std::shared_ptr<ConnState> conn_;
};

// Waits for more bytes; on a listener connection the wait before a request's first byte is the
// idle state that a drain cuts short (by shutting down the receiving side, which a connection
// task on any thread notices as the end of the stream).
asio::awaitable<error_code> fill(ServeSetup& setup, RequestReader& reader) {
  ConnectionSlot* slot = setup.slot;
  if (!slot || reader.has_buffered()) co_return co_await reader.fill();
  {
    std::lock_guard l(slot->m);
    if (slot->draining) co_return asio::error::operation_aborted;
    slot->idle = true;
  }
  error_code ec = co_await reader.fill();
  std::lock_guard l(slot->m);
  slot->idle = false;
  if (slot->draining && !ec && !reader.has_buffered()) ec = asio::error::operation_aborted;
  co_return ec;
}

void append_status_line(std::string& out, HttpVersion version, unsigned status) {
  out.append(version == HttpVersion::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[8];
  auto [p, e] = std::to_chars(digits, digits + sizeof digits, status);
  (void)e;
  out.append(digits, p);
  out.push_back(' ');
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
  out.append("\r\n");
}

struct Exchange {
  HttpVersion version = HttpVersion::Http11;
  bool head_request = false;
  bool connect = false;
  bool keep_alive = true;
};

// Writes the response with the framing its headers and body call for. Returns the write's error
// and whether the connection must close after it.
asio::awaitable<std::pair<error_code, bool>> write_response(ServeSetup& setup, ByteStream& stream,
                                                            std::string& head, Response& resp,
                                                            const Exchange& ex) {
  const unsigned status = resp.status;
  const HttpVersion out_version =
      ex.version == HttpVersion::Http10 ? HttpVersion::Http10 : HttpVersion::Http11;
  const NameCase names =
      resp.extensions.header_case_recorded ? NameCase::AsStored : setup.response_case;
  bool close_after = !ex.keep_alive || header_has_token(resp.headers, "connection", "close");
  const bool bodiless = ex.head_request || status < 200 || status == 204 || status == 304 ||
                        (ex.connect && status / 100 == 2);
  Framing framing = Framing::None;
  std::uint64_t length = 0;
  bool add_length = false, add_chunked = false, drop_te = false;
  if (!bodiless) {
    if (transfer_chunked(resp.headers)) {
      if (out_version == HttpVersion::Http11) {
        framing = Framing::Chunked;
      } else {
        framing = Framing::Close;
        drop_te = true;
        close_after = true;
      }
    } else if (auto n = content_length(resp.headers)) {
      framing = Framing::Length;
      length = *n;
    } else if (auto exact = resp.body.exact_length()) {
      framing = Framing::Length;
      length = *exact;
      add_length = true;
    } else if (out_version == HttpVersion::Http11) {
      framing = Framing::Chunked;
      add_chunked = true;
    } else {
      framing = Framing::Close;
      close_after = true;
    }
  }

  head.clear();
  append_status_line(head, out_version, status);
  for (const auto& f : resp.headers) {
    if (drop_te && iequals(f.name, "transfer-encoding")) continue;
    append_header_line(head, f.name, f.value, names);
  }
  if (add_length) {
    char digits[24];
    auto [p, e] = std::to_chars(digits, digits + sizeof digits, length);
    (void)e;
    append_header_line(head, "content-length", std::string_view(digits, p - digits), names);
  }
  if (add_chunked) append_header_line(head, "transfer-encoding", "chunked", names);
  bool draining = false;
  if (setup.slot) {
    std::lock_guard l(setup.slot->m);
    draining = setup.slot->draining;
  }
  if (!resp.headers.contains("connection") && status != 101 && !(ex.connect && status / 100 == 2)) {
    if (close_after || draining) {
      if (ex.version != HttpVersion::Http10) append_header_line(head, "connection", "close", names);
    } else if (ex.version == HttpVersion::Http10) {
      append_header_line(head, "connection", "keep-alive", names);
    }
  }
  head.append("\r\n");
  error_code ec = co_await write_message(stream, head, resp.body, framing, length);
  co_return std::pair{ec, close_after || draining};
}

asio::awaitable<void> answer_bad_head(ServeSetup& setup, ByteStream& stream, std::string& head,
                                      HeadStatus st) {
  Response r;
  r.status = st == HeadStatus::TooLarge ? 431 : 400;
  r.headers.append("connection", "close");
  Exchange ex;
  ex.keep_alive = false;
  co_await write_response(setup, stream, head, r, ex);
  co_await stream.async_shutdown(use_nothrow);
}

// The client ended its side between requests. In a tunnel that is TLS, the client's
// close_notify is answered with ours, as TLS asks of both sides.
asio::awaitable<error_code> closed_by_client(ServeSetup& setup, ByteStream& stream) {
  if (setup.tunnel) co_await stream.async_shutdown(use_nothrow);
  co_return error_code{};
}

}  // namespace

void begin_drain(ConnectionSlot& slot) {
  std::lock_guard l(slot.m);
  if (slot.draining) return;
  slot.draining = true;
  if (slot.idle && slot.socket) {
    error_code ignored;
    slot.socket->shutdown(asio::socket_base::shutdown_receive, ignored);
  }
  if (slot.on_drain) slot.on_drain();
}

asio::awaitable<error_code> serve_http1(ServeSetup& setup, std::unique_ptr<ByteStream> stream) {
  auto conn = std::make_shared<ConnState>(*stream);
  RequestReader& reader = conn->reader;
  std::string head;
  head.reserve(512);
  // The first head (or the HTTP/2 preface) counts from the connection's start; a later one
  // from the end of the response before it: first the idle wait, then the head itself.
  const Http1Options& limits = limits_of(setup).http1;
  Deadline deadline(stream->get_executor());
  deadline.arm(*stream, limits.header_timeout);

  // A connection that opens with the HTTP/2 preface is HTTP/2.
  for (;;) {
    auto b = reader.buffered();
    auto n = std::min(b.size(), h2_preface.size());
    if (b.substr(0, n) != h2_preface.substr(0, n)) break;
    if (n == h2_preface.size()) {
      deadline.disarm();
      reader.detach();
      auto prefixed = std::make_unique<PrefixedStream>(std::move(stream), reader.take_buffered());
      co_return co_await serve_http2(setup, std::move(prefixed));
    }
    error_code ec = co_await fill(setup, reader);
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return error_code{};
    if (ec) co_return ec;
  }

  for (bool first = true;; first = false) {
    if (!reader.has_buffered()) {
      if (!first) deadline.arm(*stream, limits.idle_timeout);
      error_code ec = co_await fill(setup, reader);
      if (deadline.expired()) co_return error_code{};
      if (ec == asio::error::eof) co_return co_await closed_by_client(setup, *stream);
      if (ec == asio::error::operation_aborted) co_return error_code{};
      if (ec) co_return ec;
    }
    if (!first) deadline.arm(*stream, limits.header_timeout);
    Request req;
    HeadStatus st = co_await reader.read_head(req);
    deadline.disarm();
    if (deadline.expired()) co_return error_code{};
    if (st == HeadStatus::Closed) co_return co_await closed_by_client(setup, *stream);
    if (st == HeadStatus::Failed) co_return reader.last_error();
    if (st == HeadStatus::Ok && !settle_framing(req.headers)) st = HeadStatus::Malformed;
    if (st != HeadStatus::Ok) {
      co_await answer_bad_head(setup, *stream, head, st);
      co_return error_code{};
    }

    Exchange ex;
    ex.version = req.version;
    ex.head_request = req.method == "HEAD";
    ex.connect = req.method == "CONNECT";
    ex.keep_alive = reader.keep_alive();
    std::shared_ptr<PendingUpgrade> upgrade;
    if (ex.connect || req.headers.contains("upgrade")) {
      upgrade = std::make_shared<PendingUpgrade>(stream->get_executor());
      req.extensions.upgrade = upgrade;
    }
    req.extensions.header_case_recorded = setup.record_case;
    if (!reader.body_done()) {
      conn->continue_pending = req.version == HttpVersion::Http11 &&
                               header_has_token(req.headers, "expect", "100-continue");
      req.body = Body(std::make_unique<IncomingBody>(conn));
    }

    // (No co_await inside ?: here: GCC 12 mishandles the temporaries of such expressions.)
    Response resp;
    if (setup.tunnel)
      resp = co_await rewrite_intercepted_request_uri(*setup.tunnel, std::move(req));
    else
      resp = co_await instrumented_proxy(setup.context, std::move(req));

    const bool upgrading = (ex.connect && resp.status / 100 == 2) || resp.status == 101;
    auto [ec, close_after] = co_await write_response(setup, *stream, head, resp, ex);
    resp = Response();
    if (upgrading && !ec) {
      // The stream now belongs to whoever waits for the upgrade; with nobody, it closes here.
      reader.detach();
      if (upgrade)
        upgrade->complete(
            std::make_unique<PrefixedStream>(std::move(stream), reader.take_buffered()));
      co_return error_code{};
    }
    if (upgrade) upgrade->complete(nullptr);
    if (ec) co_return ec;

    if (!reader.body_done()) {
      // The client may still be waiting for "100 Continue": it will not send the body then.
      // A body whose read failed or was given up (a stalled client) is not waited for.
      if (conn->continue_pending || reader.last_error() ||
          !co_await reader.discard_body(unread_body_drain_limit))
        close_after = true;
      conn->continue_pending = false;
    }
    if (close_after) {
      co_await stream->async_shutdown(use_nothrow);
      co_return error_code{};
    }
  }
}

}  // namespace detail
}  // namespace kestrine
