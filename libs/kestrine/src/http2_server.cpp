// An HTTP/2 connection: its session, the loops that read and write it, and the session's
// callbacks.
#include "http2_connection.hpp"

#include "executor.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

namespace kestrine::detail {

namespace {

// What the session itself is told: it treats a stream past its own limit as a connection error
// and would end every stream with GOAWAY. Clients are told the options' max_concurrent_streams
// (the SETTINGS frame is changed on its way out) and on_begin_headers refuses the streams past
// it one by one.
constexpr std::uint32_t session_concurrent_streams = 1u << 30;
constexpr std::size_t read_size = 65536;
constexpr std::size_t write_batch = 65536;
// After the session is done and our side is shut, how long the client gets to close its side
// before the socket is closed under it (so that unread input does not turn into a reset that
// could destroy the last frames).
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr std::array<std::uint8_t, 8> drain_ping = {'d', 'r', 'a', 'i', 'n', 0, 0, 0};

}  // namespace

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
