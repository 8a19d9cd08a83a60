#pragma once
// The pass-through copy of a tunnel: both directions at once, each through its own buffer,
// half-closing its destination when its source ends.
#include "failure.hpp"
#include "socket_splice.hpp"
#include "stream.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <exception>
#include <tuple>
#include <type_traits>

namespace kestrine::detail {

inline constexpr std::size_t tunnel_copy_buffer = 8192;

// Ends the writing side of a stream; overloads for each stream type a tunnel copies between.
inline boost::asio::awaitable<boost::system::error_code> shutdown_send(
    boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(boost::asio::socket_base::shutdown_send, ec);
  co_return ec;
}
inline boost::asio::awaitable<boost::system::error_code> shutdown_send(ByteStream& s) {
  auto [ec] = co_await s.async_shutdown(detail::use_nothrow);
  co_return ec;
}

// While data flows, a direction moves up to this many buffers without giving its worker to
// other tasks.
inline constexpr int tunnel_copy_burst = 64;

template <class S>
std::size_t try_read(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  if constexpr (requires { s.try_read_some(b, ec); }) {
    return s.try_read_some(b, ec);
  } else {
    ec = boost::asio::error::would_block;
    return 0;
  }
}

// Writes what it can at once, telling TCP that more follows; would_block set when some is
// left.
template <class S>
std::size_t try_write(S& s, boost::asio::const_buffer b, boost::system::error_code& ec) {
  std::size_t done = 0;
  ec = {};
  while (done < b.size()) {
    if constexpr (std::is_same_v<S, boost::asio::ip::tcp::socket>)
      done += try_send(s, b + done, ec, /*more=*/true);
    else if constexpr (requires { s.try_write_more(b, ec); })
      done += s.try_write_more(b + done, ec);
    else
      ec = boost::asio::error::would_block;
    if (ec) break;
  }
  return done;
}

// What was written with more to follow leaves now.
template <class S>
void push_written(S& s) {
  if constexpr (std::is_same_v<S, boost::asio::ip::tcp::socket>)
    detail::push_written(s);
  else if constexpr (requires { s.push_written(); })
    s.push_written();
}

// The socket a stream reads from and writes to unchanged once what it read ahead is given back,
// or null when the stream is more than a socket.
inline boost::asio::ip::tcp::socket* socket_below(boost::asio::ip::tcp::socket& s) { return &s; }
inline boost::asio::ip::tcp::socket* socket_below(ByteStream& s) {
  if (auto* p = dynamic_cast<PrefixedStream*>(&s)) return socket_below(p->inner());
  return s.plain_socket();
}
// Whether a stream still has bytes it read ahead to give back before its socket's.
inline bool read_ahead_left(boost::asio::ip::tcp::socket&) { return false; }
inline bool read_ahead_left(ByteStream& s) {
  auto* p = dynamic_cast<PrefixedStream*>(&s);
  return p && (p->prefix_size() != 0 || read_ahead_left(p->inner()));
}

// Each write completes before the next read, so nothing waits in the buffer while the source
// idles. Writes tell TCP that more follows, so 8 KiB pieces leave as whole segments instead of
// one segment (and one wake-up of the reader) each; when the source has nothing to give, what
// the kernel holds is pushed before the copy waits. Reads and writes are tried at once first and
// only wait when the stream cannot move bytes now, so a flowing direction stays on its worker
// instead of handing every buffer through the runtime (a wake-up of another thread each time).
// A cancellation by the other direction ends it with operation_aborted.
// Between two plain sockets the bytes go through a pipe that holds as much as the buffer would,
// never copied into this process: each piece costs the same two calls and two copies less. A
// stream that first gives back bytes it read ahead is copied until they are gone.
template <class From, class To>
boost::asio::awaitable<boost::system::error_code> copy_one_way(From& from, To& to) {
  namespace asio = boost::asio;
  // A cancellation that came between two waits is seen here, before the next one starts.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancel] { return cancel.cancelled() != asio::cancellation_type::none; };
  asio::ip::tcp::socket* const sink = socket_below(to);
  asio::ip::tcp::socket* source = sink ? socket_below(from) : nullptr;
  std::array<char, tunnel_copy_buffer> buffer;
  int burst = 0;
  bool held = false;  // written with more to follow, not pushed yet
  for (;;) {
    if (source && !read_ahead_left(from)) {
      const SpliceResult spliced = co_await splice_stream(*source, *sink, tunnel_copy_buffer,
                                                          tunnel_copy_burst, /*held=*/held);
      source = nullptr;  // no pipe to be had: copied from here on
      if (!spliced.unavailable) {
        // A cancellation is already in its result.
        if (spliced.ec) co_return spliced.ec;
        co_return co_await shutdown_send(to);
      }
    }
    boost::system::error_code ec;
    std::size_t n = try_read(from, asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      burst = 0;
      // The source has nothing more now: what was written waits for nothing.
      if (held) push_written(to);
      held = false;
      if (cancelled()) co_return asio::error::operation_aborted;
      std::tie(ec, n) = co_await from.async_read_some(asio::buffer(buffer), use_nothrow);
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return ec;
    const std::size_t done = try_write(to, asio::buffer(buffer.data(), n), ec);
    held = true;
    if (ec == asio::error::would_block) {
      burst = 0;
      if (cancelled()) co_return asio::error::operation_aborted;
      std::tie(ec, std::ignore) =
          co_await asio::async_write(to, asio::buffer(buffer.data() + done, n - done), use_nothrow);
    }
    if (ec) co_return ec;
    if (++burst == tunnel_copy_burst) {
      burst = 0;
      // Other tasks get their turn, and a cancellation by the other direction is seen.
      co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
      if (cancelled()) co_return asio::error::operation_aborted;
    }
  }
  if (cancelled()) co_return asio::error::operation_aborted;
  if (held) push_written(to);
  co_return co_await shutdown_send(to);
}

// The other direction is cancelled when one fails, not when it ends.
inline boost::asio::cancellation_type cancel_on_failure(std::exception_ptr e,
                                                        boost::system::error_code ec) {
  return e || ec ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
}

// Completes when both directions have ended, with the first failure of either, which cancels
// the other. Each stream gets one reader and one writer, which may run on two threads.
// `a_ended`: `a` has already reported its end, so it is not read again (Boost 1.81's epoll
// reactor may never complete a second read after an end of stream it served speculatively).
template <class A, class B>
boost::asio::awaitable<boost::system::error_code> copy_bidirectional(A& a, B& b,
                                                                     bool a_ended = false) {
  namespace asio = boost::asio;
  if (a_ended) {
    if (auto ec = co_await shutdown_send(b)) co_return ec;
    co_return co_await detail::copy_one_way(b, a);
  }
  const auto ex = co_await asio::this_coro::executor;
  auto [order, e0, ec0, e1, ec1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::copy_one_way(a, b), asio::deferred),
          asio::co_spawn(ex, detail::copy_one_way(b, a), asio::deferred))
          .async_wait(detail::cancel_on_failure, asio::deferred);
  const std::array<std::exception_ptr, 2> thrown{e0, e1};
  const std::array<boost::system::error_code, 2> failed{ec0, ec1};
  // In the order they ended: a later failure is the cancellation that the first caused.
  for (const std::size_t i : order) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);  // out of memory
    if (failed[i]) co_return failed[i];
  }
  co_return boost::system::error_code{};
}

}  // namespace kestrine::detail
