// HTTP/2 serving: libnghttp2's session driven from Asio. The session lives on a strand of its
// own and is touched only there; every stream's request runs `proxy` in a task on a strand of
// its own and reaches the session only through operations posted to the session's strand.
#include "http2_server.hpp"

#include "executor.hpp"
#include "memory.hpp"

#include "upgrade.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrine::detail {

namespace {

using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// What the session itself is told: it treats a stream past its own limit as a connection error
// and would end every stream with GOAWAY. Clients are told the options' max_concurrent_streams
// (the SETTINGS frame is changed on its way out) and on_begin_headers refuses the streams past
// it one by one.
constexpr std::uint32_t session_concurrent_streams = 1u << 30;
constexpr std::size_t large_header_list = std::size_t(1) << 20;
// Response body bytes buffered per stream ahead of the client's flow-control window.
constexpr std::size_t send_buffer_limit = 409600;
constexpr std::size_t read_size = 65536;
constexpr std::size_t write_batch = 65536;
// After the session is done and our side is shut, how long the client gets to close its side
// before the socket is closed under it (so that unread input does not turn into a reset that
// could destroy the last frames).
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr std::array<std::uint8_t, 8> drain_ping = {'d', 'r', 'a', 'i', 'n', 0, 0, 0};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Connection-specific fields have no place in HTTP/2: the fixed ones, and whatever the
// Connection field names.
bool connection_specific(const HeaderMap& headers, const HeaderField& f) {
  static constexpr std::string_view fixed[] = {"connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade"};
  for (auto name : fixed)
    if (iequals(f.name, name)) return true;
  if (iequals(f.name, "te")) return !iequals(f.value, "trailers");
  return header_has_token(headers, "connection", f.name);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields response_fields(const Response& resp) {
  Fields out;
  out.reserve(resp.headers.size() + 1);
  out.emplace_back(":status", std::to_string(resp.status));
  for (const auto& f : resp.headers) {
    if (f.name.empty() || f.name.front() == ':' || connection_specific(resp.headers, f)) continue;
    out.emplace_back(lower(f.name), f.value);
  }
  return out;
}

// Answers from the session's strand to a stream's task: one answer for each request the task
// posted, so a buffer of one never fills. (Asio's channel rather than a stored erased handler:
// posting such a handler to a strand trips a use-after-free inside Asio 1.81.)
using BodyChannel =
    asio::experimental::concurrent_channel<void(error_code, BodyRead::Kind, std::string)>;
using SendChannel = asio::experimental::concurrent_channel<void(error_code, bool)>;

struct H2Stream {
  H2Stream(std::int32_t stream_id, const Strand& strand)
      : id(stream_id), body_answer(strand, 1), send_answer(strand, 1) {}
  const std::int32_t id;
  bool task_started = false;
  // The client reset the stream before its response was handed over; read by the task.
  std::atomic<bool> abandoned{false};

  // The request head while its HEADERS arrive.
  Request request;
  std::string scheme, authority, path;
  std::size_t header_bytes = 0;  // counted in the connection's total until released
  bool headers_released = false;
  bool head_done = false;
  bool too_large = false;

  // Request body: received, not yet taken by the body's reader.
  std::string body_in;
  bool remote_ended = false;  // END_STREAM received
  bool body_dropped = false;  // nobody reads it any more: data is consumed on arrival
  bool continue_pending = false;
  bool body_wanted = false;  // the body's reader waits for an answer
  BodyChannel body_answer;

  // Response body: buffered ahead of the flow-control window.
  std::string out;
  std::size_t out_pos = 0;
  bool out_eof = false;
  bool deferred = false;     // the data source waits for resume_data
  bool finished = false;     // the whole response has been handed to the session
  bool send_wanted = false;  // the task waits for room in `out`
  SendChannel send_answer;

  bool closed = false;  // the session has closed the stream
  // A CONNECT stream handed over to its tunnel: its DATA are the tunnel's bytes both ways, and
  // the end of our side does not stop the client's.
  bool tunnel = false;
  bool end_sent = false;                  // our END_STREAM has gone out
  std::atomic<bool> read_aborted{false};  // the last Error answer was a cancelled read
  std::uint64_t wanted_read = 0;          // the tunnel read that body_wanted stands for
  std::uint64_t aborted_read = 0;         // the last tunnel read that was cancelled

  std::size_t out_pending() const { return out.size() - out_pos; }

  void answer_body(BodyRead::Kind kind, std::string data = {}) {
    body_wanted = false;
    body_answer.try_send(error_code(), kind, std::move(data));
  }
  void answer_send(bool ok) {
    send_wanted = false;
    send_answer.try_send(error_code(), ok);
  }
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(ServeSetup& setup, std::unique_ptr<ByteStream> stream, Strand strand);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  asio::awaitable<error_code> run();
  // Any thread: stop taking new streams once the client has seen the notice.
  void drain() {
    asio::post(strand_, [self = shared_from_this()] { self->begin_drain(); });
  }

  // The stream tasks' side: each posts its work to the session's strand and waits for the
  // answer.

  // The next piece of the request body, after `consumed` bytes of the last one were used.
  // A tunnel numbers its reads (`read` from 1) so that abort_read finds the one it means.
  asio::awaitable<std::tuple<BodyRead::Kind, std::string>> take_body(
      const std::shared_ptr<H2Stream>& st, std::size_t consumed, std::uint64_t read = 0);
  // The body will not be read further; `held` bytes of it were taken and not yet counted.
  void drop_body(std::shared_ptr<H2Stream> st, std::size_t held);
  // The response head with the start of its body. False when the stream is gone.
  asio::awaitable<bool> submit(const std::shared_ptr<H2Stream>& st, Fields&& head, bool with_body,
                               std::string_view first, bool end, bool tunnel = false);
  // More of the response body; completes once the stream's buffer has room again.
  asio::awaitable<bool> send(const std::shared_ptr<H2Stream>& st, std::string_view data, bool end);
  // A tunnel stream's owner is done with it: our side ends, and the client is told to stop
  // sending when it has not ended its own.
  void release_tunnel(std::shared_ptr<H2Stream> st);
  // Resets a tunnel stream at once; its pending reads and writes fail.
  void reset_tunnel(std::shared_ptr<H2Stream> st);
  // Ends a tunnel's read number `read` with an Error answer that read_aborted then owns up to,
  // whether or not its take has reached the session yet.
  void abort_read(std::shared_ptr<H2Stream> st, std::uint64_t read);
  // The reader's side, after an Error answer: true (once) when it came from abort_read.
  bool read_aborted(const std::shared_ptr<H2Stream>& st) {
    return st->read_aborted.exchange(false);
  }

 private:
  asio::awaitable<bool> wait_send(const std::shared_ptr<H2Stream>& st);
  void wake() { wake_.cancel(); }
  void watch_idle();
  void advertise_stream_limit();
  void begin_drain();
  void fail(error_code ec);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> wait_wake();
  void start_request(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> serve_request(std::shared_ptr<H2Stream> st, Request req, bool head_request,
                                      bool connect);
  void task_done(const std::shared_ptr<H2Stream>& st);
  void release_headers(H2Stream& st) {
    if (std::exchange(st.headers_released, true)) return;
    header_total_ -= st.header_bytes;
    // A list that large (an HPACK bomb, say) leaves pages worth handing back even while its
    // connection stays open.
    if (st.header_bytes >= large_header_list) note_connection_closed();
  }
  void deliver_body(H2Stream& st);
  H2Stream* stream_of(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  ServeSetup& setup_;
  const Http2Options options_;
  std::unique_ptr<ByteStream> stream_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  asio::steady_timer linger_;
  asio::steady_timer idle_;  // runs while no stream is open
  bool idle_armed_ = false;
  bool settings_sent_ = false;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::int32_t> pending_resets_;  // streams to end with NO_ERROR after sending
  std::vector<std::uint8_t> in_;
  std::string out_;
  std::size_t live_tasks_ = 0;
  std::size_t header_total_ = 0;  // decoded header bytes the streams hold
  bool draining_ = false;
  bool reader_done_ = false;
  bool closed_ = false;  // the connection is gone: stream operations fail at once
  bool fatal_ = false;
  error_code result_;
};

H2Connection::H2Connection(ServeSetup& setup, std::unique_ptr<ByteStream> stream, Strand strand)
    : setup_(setup),
      options_(limits_of(setup).http2),
      stream_(std::move(stream)),
      strand_(std::move(strand)),
      wake_(strand_, asio::steady_timer::time_point::max()),
      linger_(strand_),
      idle_(strand_),
      in_(read_size) {
  // The callbacks are the same for every session.
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(c, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &on_stream_close);
    return c;
  }();
  // (The session copies its options when it is made.)
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  // Windows open as the body's reader takes the data, which bounds memory per stream.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Response heads up to the list size taken from clients (the library stops at 64 KiB).
  nghttp2_option_set_max_send_header_block_length(option, options_.max_header_list_size);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  if (made != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_list_size},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, session_concurrent_streams},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(options_.connection_window_size));
}

H2Connection::~H2Connection() { nghttp2_session_del(session_); }

void H2Connection::fail(error_code ec) {
  fatal_ = true;
  if (!result_) result_ = ec;
  stream_->close();
  wake();
}

void H2Connection::begin_drain() {
  if (draining_ || closed_) return;
  draining_ = true;
  // First a notice, then, once the client has answered the ping (so every stream it opened
  // before seeing the notice has arrived), the GOAWAY that refuses later streams.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, drain_ping.data());
  wake();
}

asio::awaitable<void> H2Connection::wait_wake() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(use_nothrow);
}

// A connection without streams is ended after the idle time; a request stops the clock, a
// stream whose head never ends does not.
void H2Connection::watch_idle() {
  const bool idle = live_tasks_ == 0 && !closed_ &&
                    std::none_of(streams_.begin(), streams_.end(),
                                 [](const auto& s) { return s.second->head_done; });
  if (idle == idle_armed_) return;
  idle_armed_ = idle;
  if (!idle) {
    idle_.cancel();
    return;
  }
  idle_.expires_after(options_.idle_timeout);
  idle_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->idle_armed_) return;
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->wake();
  });
}

// The first frame out is our SETTINGS frame: its stream limit becomes the one clients get.
void H2Connection::advertise_stream_limit() {
  if (std::exchange(settings_sent_, true) || out_.size() < 9 || out_[3] != NGHTTP2_SETTINGS) return;
  const std::size_t length = (std::size_t(std::uint8_t(out_[0])) << 16) |
                             (std::size_t(std::uint8_t(out_[1])) << 8) | std::uint8_t(out_[2]);
  for (std::size_t at = 9; at + 6 <= 9 + length && at + 6 <= out_.size(); at += 6) {
    if (out_[at] != 0 || out_[at + 1] != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i)
      out_[at + 2 + i] = static_cast<char>(options_.max_concurrent_streams >> (8 * (3 - i)));
  }
}

asio::awaitable<error_code> H2Connection::run() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, read_loop(), asio::bind_executor(strand_, [self](std::exception_ptr) {
                   self->reader_done_ = true;
                   self->wake();
                 }));
  bool graceful = false;
  try {
    co_await write_loop();
    graceful = !fatal_ && !reader_done_;
  } catch (const std::exception&) {
    fail(asio::error::no_memory);
  }

  if (graceful) {
    // Our last frames are out: shut our side and let the client close its own.
    if (auto* s = stream_->tcp_socket()) {
      error_code ignored;
      s->shutdown(asio::socket_base::shutdown_send, ignored);
    }
    linger_.expires_after(linger_limit);
    linger_.async_wait([self](error_code ec) {
      if (!ec && self->stream_) self->stream_->close();
    });
  } else {
    stream_->close();
  }
  while (!reader_done_) co_await wait_wake();
  linger_.cancel();
  idle_armed_ = false;
  idle_.cancel();
  stream_->close();

  closed_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (!st->finished) st->abandoned = true;
    deliver_body(*st);
    if (st->send_wanted) st->answer_send(false);
  }
  streams_.clear();
  while (live_tasks_ > 0) co_await wait_wake();
  stream_.reset();
  co_return result_;
}

asio::awaitable<void> H2Connection::read_loop() {
  for (;;) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(in_), use_nothrow);
    if (n && !fatal_ && nghttp2_session_want_read(session_)) {
      ssize_t rv = nghttp2_session_mem_recv(session_, in_.data(), n);
      if (rv < 0) {
        fail(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        co_return;
      }
      wake();
    }
    if (ec) {
      if (ec != asio::error::eof && !result_ && !fatal_) result_ = ec;
      co_return;
    }
  }
}

asio::awaitable<void> H2Connection::write_loop() {
  for (;;) {
    if (fatal_ || reader_done_) co_return;
    out_.clear();
    while (out_.size() < write_batch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
        co_return;
      }
      // Resets asked for while frames were being sent go in after the send.
      const bool resets = !pending_resets_.empty();
      for (auto id : std::exchange(pending_resets_, {}))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      if (n > 0)
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      else if (!resets)
        break;
    }
    if (!out_.empty()) {
      advertise_stream_limit();
      auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(out_), use_nothrow);
      if (ec) {
        fail(ec);
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    watch_idle();
    co_await wait_wake();
  }
}

// --- requests ----------------------------------------------------------------------------

class H2RequestBody final : public BodySource {
 public:
  H2RequestBody(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st,
                std::optional<std::uint64_t> length)
      : conn_(std::move(conn)), st_(std::move(st)), remaining_(length) {}
  ~H2RequestBody() override {
    if (!ended_) conn_->drop_body(st_, chunk_.size());
  }

  asio::awaitable<BodyRead> read() override {
    auto [kind, data] = co_await conn_->take_body(st_, chunk_.size());
    chunk_ = std::move(data);
    switch (kind) {
      case BodyRead::Kind::Data:
        if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, chunk_.size());
        co_return BodyRead::chunk(chunk_);
      case BodyRead::Kind::End:
        ended_ = true;
        co_return BodyRead::end();
      case BodyRead::Kind::Error:
        break;
    }
    // A read given up by its caller (cancelled) leaves the body to be dropped with the source.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyRead::failure("cancelled");
    ended_ = true;
    co_return BodyRead::failure("stream reset");
  }
  std::optional<std::uint64_t> exact_length() const override { return remaining_; }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  std::optional<std::uint64_t> remaining_;
  std::string chunk_;
  bool ended_ = false;
};

// A CONNECT stream's DATA as the byte stream of its tunnel: reads give what the client sent (its
// END_STREAM is the end of the bytes), writes send DATA, shutdown ends our side of the stream,
// close resets it. One reader and one writer at a time, as on a socket; a read can be
// cancelled, which leaves the stream usable.
class H2TunnelStream final : public ByteStream {
 public:
  H2TunnelStream(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st,
                 asio::any_io_executor ex)
      : ByteStream(std::move(ex)), conn_(std::move(conn)), st_(std::move(st)) {}
  ~H2TunnelStream() override { conn_->release_tunnel(st_); }

  void read_some(asio::mutable_buffer b, IoHandler h) override {
    if (b.size() != 0 && pos_ == chunk_.size() && !end_) {
      const std::uint64_t read = ++reads_;
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected())
        slot.assign([conn = conn_, st = st_, read](asio::cancellation_type) {
          conn->abort_read(st, read);
        });
      asio::co_spawn(get_executor(), fill(this, b, read, std::move(h)), asio::detached);
      return;
    }
    const std::size_t n = std::min(b.size(), chunk_.size() - pos_);
    if (n != 0) std::memcpy(b.data(), chunk_.data() + pos_, n);
    pos_ += n;
    const error_code ec = n == 0 && b.size() != 0 ? end_ : error_code();
    asio::post(get_executor(), asio::append(std::move(h), ec, n));
  }

  void write_some(const WriteBuffers& b, IoHandler h) override {
    std::string data;
    for (const auto& piece : b) data.append(static_cast<const char*>(piece.data()), piece.size());
    asio::co_spawn(get_executor(), send(get_executor(), conn_, st_, std::move(data), std::move(h)),
                   asio::detached);
  }

  void shutdown(ShutdownHandler h) override {
    asio::co_spawn(get_executor(), end(get_executor(), conn_, st_, std::move(h)), asio::detached);
  }

  void close() override { conn_->reset_tunnel(st_); }

 private:
  // Waits for the client's next DATA; the caller keeps the stream alive until the read ends.
  static asio::awaitable<void> fill(H2TunnelStream* self, asio::mutable_buffer b,
                                    std::uint64_t read, IoHandler h) {
    auto [kind, data] = co_await self->conn_->take_body(self->st_, self->chunk_.size(), read);
    self->chunk_ = std::move(data);
    self->pos_ = 0;
    error_code ec;
    std::size_t n = 0;
    if (kind == BodyRead::Kind::Data) {
      n = std::min(b.size(), self->chunk_.size());
      std::memcpy(b.data(), self->chunk_.data(), n);
      self->pos_ = n;
    } else if (kind == BodyRead::Kind::End) {
      ec = self->end_ = asio::error::eof;
    } else if (self->conn_->read_aborted(self->st_)) {
      ec = asio::error::operation_aborted;
    } else {
      ec = self->end_ = asio::error::connection_reset;
    }
    asio::post(self->get_executor(), asio::append(std::move(h), ec, n));
  }
  // (Coroutines that do not touch the stream, which may be gone by the time they end.)
  static asio::awaitable<void> send(executor_type ex, std::shared_ptr<H2Connection> conn,
                                    std::shared_ptr<H2Stream> st, std::string data, IoHandler h) {
    const bool ok = co_await conn->send(st, data, false);
    const error_code ec = ok ? error_code() : error_code(asio::error::connection_reset);
    asio::post(ex, asio::append(std::move(h), ec, ok ? data.size() : 0));
  }
  static asio::awaitable<void> end(executor_type ex, std::shared_ptr<H2Connection> conn,
                                   std::shared_ptr<H2Stream> st, ShutdownHandler h) {
    const bool ok = co_await conn->send(st, {}, true);
    const error_code ec = ok ? error_code() : error_code(asio::error::connection_reset);
    asio::post(ex, asio::append(std::move(h), ec));
  }

  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  std::string chunk_;  // the client's last DATA, given out from pos_
  std::size_t pos_ = 0;
  std::uint64_t reads_ = 0;
  error_code end_;  // set once the client's bytes have ended
};

void H2Connection::start_request(const std::shared_ptr<H2Stream>& st) {
  if (st->too_large) {
    // As the HTTP/1 side answers an oversized head.
    st->body_dropped = true;
    st->finished = true;
    const nghttp2_nv status[] = {
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("431")), 7, 3,
         NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_response(session_, st->id, status, 1, nullptr);
    return;
  }
  Request req = std::move(st->request);
  req.version = HttpVersion::Http2;
  const bool connect = req.method == "CONNECT";
  if (connect)
    req.uri = std::move(st->authority);
  else if (!st->authority.empty())
    req.uri = st->scheme + "://" + st->authority + st->path;
  else
    req.uri = std::move(st->path);
  if (connect) {
    // What the client sends on a CONNECT stream belongs to the tunnel, once there is one.
    req.extensions.upgrade = std::make_shared<PendingUpgrade>(base_executor(strand_));
  } else if (!st->remote_ended) {
    st->continue_pending = header_has_token(req.headers, "expect", "100-continue");
    req.body =
        Body(std::make_unique<H2RequestBody>(shared_from_this(), st, content_length(req.headers)));
  }
  const bool head_request = req.method == "HEAD";
  ++live_tasks_;
  // Posted, not started inline: the task must not run inside the session's input handling.
  auto task_strand = asio::make_strand(base_executor(strand_));
  st->task_started = true;
  asio::post(task_strand, [self = shared_from_this(), st, task_strand, head_request, connect,
                           req = std::move(req)]() mutable {
    asio::co_spawn(task_strand, self->serve_request(st, std::move(req), head_request, connect),
                   asio::bind_executor(self->strand_,
                                       [self, st](std::exception_ptr) { self->task_done(st); }));
  });
}

asio::awaitable<void> H2Connection::serve_request(std::shared_ptr<H2Stream> st, Request req,
                                                  bool head_request, bool connect) {
  // Whoever waits for a CONNECT's stream gets it once the 2xx is out, and nothing otherwise.
  struct HandOver {
    std::shared_ptr<PendingUpgrade> upgrade;
    ~HandOver() {
      if (upgrade) upgrade->complete(nullptr);
    }
  } hand_over{req.extensions.upgrade};
  // A stream reset before its task ran (as in a rapid-reset flood) costs no upstream exchange.
  if (st->abandoned) co_return;
  // (No co_await inside ?: here: GCC 12 mishandles the temporaries of such expressions.)
  Response resp;
  if (setup_.tunnel)
    resp = co_await rewrite_intercepted_request_uri(*setup_.tunnel, std::move(req));
  else
    resp = co_await instrumented_proxy(setup_.context, std::move(req));

  const unsigned status = resp.status;
  if (connect && status / 100 == 2) {
    // The head goes out without END_STREAM; the stream's DATA are the tunnel from then on.
    Fields head = response_fields(resp);
    const bool ok = co_await submit(st, std::move(head), true, {}, false, true);
    if (ok && hand_over.upgrade)
      std::exchange(hand_over.upgrade, nullptr)
          ->complete(
              std::make_unique<H2TunnelStream>(shared_from_this(), st, base_executor(strand_)));
    co_return;
  }
  const bool bodiless = head_request || status < 200 || status == 204 || status == 304;
  BodyRead r = BodyRead::end();
  std::string_view first;
  bool end = true;
  if (!bodiless && !resp.body.is_end_stream()) {
    r = co_await resp.body.read();
    if (r.is_error()) co_return;
    if (r.is_data()) first = r.data;
    end = r.is_end() || resp.body.is_end_stream();
  }
  // (Each co_await stands alone, without temporaries around it: GCC 12 mishandles them.)
  const bool with_body = !first.empty() || !end;
  Fields head = response_fields(resp);
  bool ok = co_await submit(st, std::move(head), with_body, first, end);
  while (ok && !end) {
    r = co_await resp.body.read();
    if (r.is_error()) co_return;
    end = r.is_end() || resp.body.is_end_stream();
    std::string_view data = r.is_data() ? r.data : std::string_view();
    ok = co_await send(st, data, end);
  }
  if (!ok) co_return;
  // Let the body see its end (an upstream body hands its connection back then).
  if (with_body && !r.is_end()) co_await resp.body.read();
}

void H2Connection::task_done(const std::shared_ptr<H2Stream>& st) {
  --live_tasks_;
  release_headers(*st);
  // A task that ended before handing over its whole response (a failed body, an exception)
  // resets its stream; the connection goes on.
  if (!closed_ && !st->closed && !st->finished && !st->tunnel)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  wake();
}

void H2Connection::deliver_body(H2Stream& st) {
  if (!st.body_wanted) return;
  if ((st.closed || closed_) && !st.remote_ended)
    st.answer_body(BodyRead::Kind::Error);
  else if (!st.body_in.empty())
    st.answer_body(BodyRead::Kind::Data, std::exchange(st.body_in, {}));
  else if (st.remote_ended)
    st.answer_body(BodyRead::Kind::End);
}

asio::awaitable<std::tuple<BodyRead::Kind, std::string>> H2Connection::take_body(
    const std::shared_ptr<H2Stream>& st, std::size_t consumed, std::uint64_t read) {
  asio::post(strand_, [self = shared_from_this(), st, consumed, read] {
    if (!self->closed_ && !st->closed) {
      if (consumed) nghttp2_session_consume_stream(self->session_, st->id, consumed);
      if (std::exchange(st->continue_pending, false)) {
        const nghttp2_nv status[] = {
            {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
             NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, st->id, nullptr, status, 1,
                               nullptr);
      }
      self->wake();
    }
    st->body_wanted = true;
    st->wanted_read = read;
    if (read && st->aborted_read >= read) {
      st->read_aborted = true;
      return st->answer_body(BodyRead::Kind::Error);
    }
    self->deliver_body(*st);
  });
  auto [ec, kind, data] = co_await st->body_answer.async_receive(use_nothrow);
  if (ec) co_return std::tuple{BodyRead::Kind::Error, std::string()};
  co_return std::tuple{kind, std::move(data)};
}

void H2Connection::release_tunnel(std::shared_ptr<H2Stream> st) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
    st->body_dropped = true;
    st->body_in = std::string();
    if (self->closed_ || st->closed) return;
    // From here on our END_STREAM stops a client that still sends, as for a response.
    st->tunnel = false;
    if (!st->finished) {
      st->out_eof = true;
      st->finished = true;
      if (std::exchange(st->deferred, false)) nghttp2_session_resume_data(self->session_, st->id);
    } else if (st->end_sent && !st->remote_ended) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    self->wake();
  });
}

void H2Connection::reset_tunnel(std::shared_ptr<H2Stream> st) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st)] {
    if (self->closed_ || st->closed) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    st->closed = true;
    st->body_dropped = true;
    self->deliver_body(*st);
    if (st->send_wanted) st->answer_send(false);
    self->wake();
  });
}

void H2Connection::abort_read(std::shared_ptr<H2Stream> st, std::uint64_t read) {
  asio::post(strand_, [st = std::move(st), read] {
    st->aborted_read = std::max(st->aborted_read, read);
    if (!st->body_wanted || st->wanted_read != read) return;  // answered, or not yet asked
    st->read_aborted = true;
    st->answer_body(BodyRead::Kind::Error);
  });
}

void H2Connection::drop_body(std::shared_ptr<H2Stream> st, std::size_t held) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st), held] {
    st->body_dropped = true;
    // A reader that gave up waiting (its read cancelled) leaves a request behind, or its answer.
    st->body_wanted = false;
    std::size_t n = held + st->body_in.size();
    st->body_answer.try_receive(
        [&n](error_code, BodyRead::Kind, std::string data) { n += data.size(); });
    st->body_in = std::string();
    if (!self->closed_ && !st->closed && n) {
      nghttp2_session_consume_stream(self->session_, st->id, n);
      self->wake();
    }
  });
}

asio::awaitable<bool> H2Connection::submit(const std::shared_ptr<H2Stream>& st, Fields&& head,
                                           bool with_body, std::string_view first, bool end,
                                           bool tunnel) {
  asio::post(strand_, [self = shared_from_this(), st, head = std::move(head), with_body, first, end,
                       tunnel] {
    if (self->closed_ || st->closed) return st->answer_send(false);
    st->continue_pending = false;
    st->tunnel = tunnel;
    std::vector<nghttp2_nv> nva;
    nva.reserve(head.size());
    for (const auto& [name, value] : head) {
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &read_data;
    if (with_body) {
      st->out.append(first);
      st->out_eof = end;
    }
    int rv = nghttp2_submit_response(self->session_, st->id, nva.data(), nva.size(),
                                     with_body ? &provider : nullptr);
    self->wake();
    if (rv != 0) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      return st->answer_send(false);
    }
    st->finished = end;
    st->answer_send(true);
  });
  co_return co_await wait_send(st);
}

asio::awaitable<bool> H2Connection::send(const std::shared_ptr<H2Stream>& st, std::string_view data,
                                         bool end) {
  asio::post(strand_, [self = shared_from_this(), st, data, end] {
    if (self->closed_ || st->closed) return st->answer_send(false);
    st->out.append(data);
    st->out_eof = end;
    st->finished = end;
    if (std::exchange(st->deferred, false)) nghttp2_session_resume_data(self->session_, st->id);
    self->wake();
    if (end || st->out_pending() < send_buffer_limit) return st->answer_send(true);
    st->send_wanted = true;
  });
  co_return co_await wait_send(st);
}

asio::awaitable<bool> H2Connection::wait_send(const std::shared_ptr<H2Stream>& st) {
  auto [ec, ok] = co_await st->send_answer.async_receive(use_nothrow);
  co_return !ec && ok;
}

// --- session callbacks -------------------------------------------------------------------

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<H2Connection*>(user);
  const std::uint32_t limit = self->options_.max_concurrent_streams;
  if (self->live_tasks_ >= limit || self->streams_.size() >= limit) {
    // Past the advertised limit, or the requests of streams the client has reset are still
    // running.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    self->wake();
    return 0;
  }
  auto st = std::make_shared<H2Stream>(frame->hd.stream_id, self->strand_);
  nghttp2_session_set_stream_user_data(session, st->id, st.get());
  self->streams_.emplace(st->id, std::move(st));
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  H2Stream* st = self->stream_of(frame->hd.stream_id);
  if (!st || st->head_done || st->too_large) return 0;  // trailers are not passed on
  // Counted as the advertised limit is: name, value and 32 bytes per field.
  const std::size_t field = namelen + valuelen + 32;
  st->header_bytes += field;
  self->header_total_ += field;
  if (st->header_bytes > self->options_.max_header_list_size ||
      self->header_total_ > self->options_.connection_header_budget) {
    st->too_large = true;
    self->release_headers(*st);
    st->request = Request();
    st->scheme = st->authority = st->path = std::string();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n.empty() || n.front() != ':') {
    st->request.headers.append(std::string(n), std::move(v));
  } else if (n == ":method") {
    st->request.method = std::move(v);
  } else if (n == ":scheme") {
    st->scheme = std::move(v);
  } else if (n == ":authority") {
    st->authority = std::move(v);
  } else if (n == ":path") {
    st->path = std::move(v);
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* st = self->stream_of(frame->hd.stream_id);
      if (!st) break;
      const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        st->head_done = true;
        st->remote_ended = ended;
        if (auto it = self->streams_.find(st->id); it != self->streams_.end())
          self->start_request(it->second);
      } else if (ended) {
        st->remote_ended = true;
        self->deliver_body(*st);
      }
      break;
    }
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->draining_ &&
          std::memcmp(frame->ping.opaque_data, drain_ping.data(), drain_ping.size()) == 0) {
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                              nullptr, 0);
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto* self = static_cast<H2Connection*>(user);
  auto* st =
      static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (st) st->end_sent = true;
  // The response is complete while the client still sends: tell it to stop. A tunnel's client
  // may go on sending after our side ended.
  if (st && !st->remote_ended && !st->tunnel) self->pending_resets_.push_back(st->id);
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  // The connection window opens at once, so a stream whose reader is slow holds only its own
  // window and never the others'.
  nghttp2_session_consume_connection(session, len);
  H2Stream* st = self->stream_of(stream_id);
  if (!st || st->body_dropped) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  st->body_in.append(reinterpret_cast<const char*>(data), len);
  self->deliver_body(*st);
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                  void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  st->closed = true;
  if (!st->finished) st->abandoned = true;
  if (!st->task_started) self->release_headers(*st);  // no task took the head
  self->deliver_body(*st);
  if (st->send_wanted) st->answer_send(false);
  return 0;
}

ssize_t H2Connection::read_data(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::size_t n = std::min(length, st->out_pending());
  if (n == 0 && !st->out_eof) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st->out.data() + st->out_pos, n);
  st->out_pos += n;
  if (st->out_pos == st->out.size()) {
    st->out.clear();
    st->out_pos = 0;
  } else if (st->out_pos >= write_batch && st->out_pos * 2 >= st->out.size()) {
    st->out.erase(0, st->out_pos);
    st->out_pos = 0;
  }
  if (st->out_eof && st->out_pending() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (st->send_wanted && st->out_pending() < send_buffer_limit) st->answer_send(true);
  return static_cast<ssize_t>(n);
}

}  // namespace

asio::awaitable<error_code> serve_http2(ServeSetup& setup, std::unique_ptr<ByteStream> stream) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(base_executor(ex));
  auto conn = std::make_shared<H2Connection>(setup, std::move(stream), strand);
  ConnectionSlot* slot = setup.slot;
  if (slot) {
    std::lock_guard l(slot->m);
    slot->on_drain = [weak = std::weak_ptr<H2Connection>(conn)] {
      if (auto c = weak.lock()) c->drain();
    };
    if (slot->draining) conn->drain();
  }
  struct ClearDrain {
    ConnectionSlot* slot;
    ~ClearDrain() {
      if (!slot) return;
      std::lock_guard l(slot->m);
      slot->on_drain = nullptr;
    }
  } clear{slot};
  co_return co_await asio::co_spawn(strand, conn->run(), asio::use_awaitable);
}

}  // namespace kestrine::detail
