#pragma once
// The pass-through copy of a tunnel: both directions at once, each through its own buffer,
// half-closing its destination when its source ends.
#include "stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>

namespace kestrine {

inline constexpr std::size_t kTunnelCopyBuffer = 8192;

// Ends the writing side of a stream; overloads for each stream type a tunnel copies between.
inline boost::asio::awaitable<void> shutdown_send(boost::asio::ip::tcp::socket& s) {
  s.shutdown(boost::asio::socket_base::shutdown_send);
  co_return;
}
inline boost::asio::awaitable<void> shutdown_send(ByteStream& s) {
  co_await s.async_shutdown(boost::asio::use_awaitable);
}

namespace detail {

// While data flows, a direction moves up to this many buffers without giving its worker to
// other tasks.
inline constexpr int kTunnelCopyBurst = 64;

template <class S>
std::size_t try_read(S& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  if constexpr (requires { s.try_read_some(b, ec); }) {
    return s.try_read_some(b, ec);
  } else {
    ec = boost::asio::error::would_block;
    return 0;
  }
}

// Writes what it can at once; would_block set when some is left.
template <class S>
std::size_t try_write(S& s, boost::asio::const_buffer b, boost::system::error_code& ec) {
  std::size_t done = 0;
  ec = {};
  if constexpr (requires { s.try_write_some(b, ec); }) {
    while (done < b.size()) {
      done += s.try_write_some(b + done, ec);
      if (ec) break;
    }
  } else {
    ec = boost::asio::error::would_block;
  }
  return done;
}

// Each write completes before the next read, so nothing waits in the buffer while the source
// idles: there is never anything left to flush. Reads and writes are tried at once first and
// only wait when the stream cannot move bytes now, so a flowing direction stays on its worker
// instead of handing every buffer through the runtime (a wake-up of another thread each time).
template <class From, class To>
boost::asio::awaitable<void> copy_one_way(From& from, To& to) {
  namespace asio = boost::asio;
  std::array<char, kTunnelCopyBuffer> buffer;
  int burst = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = try_read(from, asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      burst = 0;
      n = co_await from.async_read_some(asio::buffer(buffer),
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    const std::size_t done = try_write(to, asio::buffer(buffer.data(), n), ec);
    if (ec == asio::error::would_block) {
      burst = 0;
      co_await asio::async_write(to, asio::buffer(buffer.data() + done, n - done),
                                 asio::use_awaitable);
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
    if (++burst == kTunnelCopyBurst) {
      burst = 0;
      // Other tasks get their turn, and a cancellation by the other direction is seen.
      co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_await shutdown_send(to);
}

}  // namespace detail

// Completes when both directions have ended; throws at the first failure of either, which
// cancels the other. Each stream gets one reader and one writer, which may run on two threads.
// `a_ended`: `a` has already reported its end, so it is not read again (Boost 1.81's epoll
// reactor may never complete a second read after an end of stream it served speculatively).
template <class A, class B>
boost::asio::awaitable<void> copy_bidirectional(A& a, B& b, bool a_ended = false) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  try {
    if (a_ended) {
      co_await shutdown_send(b);
      co_await detail::copy_one_way(b, a);
      co_return;
    }
    co_await (detail::copy_one_way(a, b) && detail::copy_one_way(b, a));
  } catch (const asio::multiple_exceptions& e) {
    // The second is the cancellation that the first caused.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace kestrine
