#pragma once
// A type-erased byte stream. It models Asio's AsyncReadStream and AsyncWriteStream, so Beast
// (HTTP and websocket) and asio::ssl::stream run over it; accepted sockets, tunnel streams and
// TLS streams are all served through it. Completion handlers are erased with
// any_completion_handler, whose memory comes from Asio's recycling allocator: a read or write
// costs one virtual call and no heap allocation in steady state.
#include "memory.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrine::detail {

namespace asio = boost::asio;

// A completion handler erased with any_completion_handler, its executor kept beside it as an
// any_io_executor. Asked through the erased handler, the executor would come back as an
// any_completion_executor, built on the heap, and its work guard on the heap again: two
// allocations per read or write. Kept as it was, a handler that runs where the socket's
// completions run needs no guard at all, and completes in place.
template <class Signature>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  using inner_type = asio::any_completion_handler<Signature>;
  using allocator_type = typename inner_type::allocator_type;
  using cancellation_slot_type = typename inner_type::cancellation_slot_type;

  template <class Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, ErasedHandler>)
      ErasedHandler(Handler&& h, const executor_type& fallback)
      : executor_(asio::get_associated_executor(h, fallback)), h_(std::forward<Handler>(h)) {}

  executor_type get_executor() const noexcept { return executor_; }
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return h_.get_cancellation_slot();
  }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(h_)(std::forward<Args>(args)...);
  }

 private:
  executor_type executor_;
  inner_type h_;
};

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = detail::ErasedHandler<void(boost::system::error_code, std::size_t)>;
  using ShutdownHandler = detail::ErasedHandler<void(boost::system::error_code)>;

  // Gathered writes pass at most this many buffers at once (write_some may write fewer).
  static constexpr std::size_t max_write_buffers = 8;
  struct WriteBuffers {
    std::array<asio::const_buffer, max_write_buffers> items{};
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
  };

  explicit ByteStream(executor_type ex) : executor_(std::move(ex)) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  executor_type get_executor() const noexcept { return executor_; }

  // The bottom of a layered stream, as asio::ssl::stream expects of its next layer.
  using lowest_layer_type = ByteStream;
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  template <class MutableBufferSequence,
            class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = Token()) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, asio::mutable_buffer b) {
          self->read_some(b, IoHandler(std::move(handler), self->executor_));
        },
        token, this, first_buffer(buffers));
  }

  template <class ConstBufferSequence,
            class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = Token()) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* self, const WriteBuffers& b) {
          self->write_some(b, IoHandler(std::move(handler), self->executor_));
        },
        token, this, gather(buffers));
  }

  // Shuts down the writing side (TCP: FIN; TLS: close_notify).
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_shutdown(Token&& token = Token()) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, ByteStream* self) {
          self->shutdown(ShutdownHandler(std::move(handler), self->executor_));
        },
        token, this);
  }

  // The erased operations. Wrappers forward to them; everyone else uses the templates above.
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(const WriteBuffers& buffers, IoHandler handler) = 0;
  virtual void shutdown(ShutdownHandler handler) = 0;
  // Closes at once; pending operations complete with an error.
  virtual void close() = 0;
  // Attempts that never wait: the bytes moved at once, or would_block when none can move now
  // or the stream cannot tell (the default). A copy loop uses them to go on without a round
  // trip through the runtime while data flows; at most one reader and one writer at a time, as
  // for the operations above.
  virtual std::size_t try_read_some(asio::mutable_buffer, boost::system::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  virtual std::size_t try_write_some(asio::const_buffer, boost::system::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  // A write that tells TCP more follows at once: it may hold the bytes back to fill whole
  // segments until push_written(). Streams that cannot hold back write as try_write_some.
  virtual std::size_t try_write_more(asio::const_buffer b, boost::system::error_code& ec) {
    return try_write_some(b, ec);
  }
  // Sends at once what try_write_more held back.
  virtual void push_written() noexcept {}
  // The TCP socket at the bottom, when there is one (socket options, liveness checks).
  virtual asio::ip::tcp::socket* tcp_socket() noexcept { return nullptr; }
  // The TCP socket when the stream is that socket and nothing more: bytes written to one are
  // written to the other.
  virtual asio::ip::tcp::socket* plain_socket() noexcept { return nullptr; }

 protected:
  void set_executor(executor_type ex) { executor_ = std::move(ex); }

 private:
  template <class Buffers>
  static asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }
  template <class Buffers>
  static WriteBuffers gather(const Buffers& buffers) {
    WriteBuffers out;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && out.count < max_write_buffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) out.items[out.count++] = b;
    }
    return out;
  }

  executor_type executor_;
};

// One recv or send that does not wait, leaving the socket's own mode alone.
std::size_t try_receive(asio::ip::tcp::socket& s, asio::mutable_buffer b,
                        boost::system::error_code& ec);
std::size_t try_send(asio::ip::tcp::socket& s, asio::const_buffer b, boost::system::error_code& ec,
                     bool more = false);
// Sends what writes with more to come left queued; no-delay is on afterwards.
void push_written(asio::ip::tcp::socket& s) noexcept;
// Sends the acknowledgement of what was received, if one is due, instead of delaying it.
void acknowledge_now(asio::ip::tcp::socket& s) noexcept;

// The erased handler of a read or write on a boxed stream, marked as a continuation: the task
// that started the operation waits for it and nothing else, so an operation that completes at
// once resumes that task on the same worker. Unmarked, every immediate completion would be
// queued for, and wake, another worker thread.
template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler h) : h_(std::move(h)) {}

  using allocator_type = typename Handler::allocator_type;
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  using cancellation_slot_type = typename Handler::cancellation_slot_type;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return h_.get_cancellation_slot();
  }
  const Handler& inner() const noexcept { return h_; }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(h_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

 private:
  Handler h_;
};

template <class S>
asio::ip::tcp::socket* find_tcp_socket(S& s) {
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    return &s;
  } else if constexpr (requires { s.next_layer(); }) {
    return find_tcp_socket(s.next_layer());
  } else if constexpr (requires { s.tcp_socket(); }) {
    return s.tcp_socket();
  } else {
    return nullptr;
  }
}

// Boxes any concrete stream (a socket, an ssl::stream over a socket or over a ByteStream, …).
// Shutdown: a socket shuts down its sending side; a stream with async_shutdown (TLS) runs it.
template <class S>
class StreamAdapter final : public ByteStream {
 public:
  template <class... Args>
  explicit StreamAdapter(Args&&... args)
      : ByteStream(executor_type()), s_(std::forward<Args>(args)...) {
    set_executor(s_.get_executor());
  }
  ~StreamAdapter() override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) detail::note_connection_closed();
  }

  S& get() noexcept { return s_; }

  void read_some(asio::mutable_buffer b, IoHandler h) override {
    s_.async_read_some(b, detail::ContinuationHandler<IoHandler>(std::move(h)));
  }
  void write_some(const WriteBuffers& b, IoHandler h) override {
    s_.async_write_some(b, detail::ContinuationHandler<IoHandler>(std::move(h)));
  }
  void shutdown(ShutdownHandler h) override {
    if constexpr (requires(boost::system::error_code ec) {
                    s_.shutdown(asio::socket_base::shutdown_send, ec);
                  }) {
      boost::system::error_code ec;
      s_.shutdown(asio::socket_base::shutdown_send, ec);
      asio::post(s_.get_executor(), asio::append(std::move(h), ec));
    } else {
      s_.async_shutdown(std::move(h));
    }
  }
  void close() override {
    boost::system::error_code ec;
    if constexpr (requires { s_.close(ec); }) {
      s_.close(ec);
    } else if constexpr (requires { s_.lowest_layer().close(ec); }) {
      s_.lowest_layer().close(ec);
    } else {
      s_.next_layer().close();
    }
  }
  asio::ip::tcp::socket* tcp_socket() noexcept override { return detail::find_tcp_socket(s_); }
  asio::ip::tcp::socket* plain_socket() noexcept override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return &s_;
    } else {
      return nullptr;
    }
  }
  std::size_t try_read_some(asio::mutable_buffer b, boost::system::error_code& ec) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return detail::try_receive(s_, b, ec);
    } else {
      return ByteStream::try_read_some(b, ec);
    }
  }
  std::size_t try_write_some(asio::const_buffer b, boost::system::error_code& ec) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return detail::try_send(s_, b, ec);
    } else {
      return ByteStream::try_write_some(b, ec);
    }
  }
  std::size_t try_write_more(asio::const_buffer b, boost::system::error_code& ec) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return detail::try_send(s_, b, ec, /*more=*/true);
    } else {
      return ByteStream::try_write_more(b, ec);
    }
  }
  void push_written() noexcept override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) detail::push_written(s_);
  }

 private:
  S s_;
};

template <class S>
std::unique_ptr<StreamAdapter<std::decay_t<S>>> make_byte_stream(S&& s) {
  return std::make_unique<StreamAdapter<std::decay_t<S>>>(std::forward<S>(s));
}

// A stream that first gives back bytes already read from `inner` (the bytes the HTTP layer had
// buffered past a request head), then reads `inner`. A read served from the prefix does not
// touch `inner`, even when the caller's buffer has room left.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix);

  ByteStream& inner() noexcept { return *inner_; }
  std::size_t prefix_size() const noexcept { return prefix_.size() - consumed_; }

  void read_some(asio::mutable_buffer b, IoHandler h) override;
  void write_some(const WriteBuffers& b, IoHandler h) override;
  void shutdown(ShutdownHandler h) override;
  void close() override;
  asio::ip::tcp::socket* tcp_socket() noexcept override { return inner_->tcp_socket(); }
  std::size_t try_read_some(asio::mutable_buffer b, boost::system::error_code& ec) override;
  std::size_t try_write_some(asio::const_buffer b, boost::system::error_code& ec) override {
    return inner_->try_write_some(b, ec);
  }
  std::size_t try_write_more(asio::const_buffer b, boost::system::error_code& ec) override {
    return inner_->try_write_more(b, ec);
  }
  void push_written() noexcept override { inner_->push_written(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::string prefix_;
  std::size_t consumed_ = 0;
};

// Beast's close for the lowest layer (websocket timeouts and tear-down).
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

// Beast websocket tear-down for streams used as websocket::stream<ByteStream&>.
void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
  stream.async_shutdown(
      [&stream, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
        stream.close();
        std::move(h)(ec);
      });
}

}  // namespace kestrine::detail

template <class Handler, class Executor>
struct boost::asio::associated_executor<kestrine::detail::ContinuationHandler<Handler>, Executor> {
  using type = associated_executor_t<Handler, Executor>;
  static type get(const kestrine::detail::ContinuationHandler<Handler>& h,
                  const Executor& ex = Executor()) noexcept {
    return associated_executor<Handler, Executor>::get(h.inner(), ex);
  }
};
