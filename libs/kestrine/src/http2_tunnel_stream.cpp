// A CONNECT stream handed to its tunnel.
#include "http2_connection.hpp"

#include "executor.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace kestrine::detail {

namespace {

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

}  // namespace

std::unique_ptr<ByteStream> make_tunnel_stream(std::shared_ptr<H2Connection> conn,
                                               std::shared_ptr<H2Stream> st,
                                               asio::any_io_executor ex) {
  return std::make_unique<H2TunnelStream>(std::move(conn), std::move(st), std::move(ex));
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

}  // namespace kestrine::detail
