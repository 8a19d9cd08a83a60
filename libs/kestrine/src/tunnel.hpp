#pragma once
// The CONNECT tunnel: peek at the client's first bytes, ask the hooks, then serve the tunnel
// as HTTP, as HTTPS with a minted certificate, or pass it through to its target.
#include <kestrine/message.hpp>
#include <kestrine/upstream_client.hpp>

#include "failure.hpp"
#include "routine.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::detail {

// Takes over the client's connection once the 200 has been written (through
// connect.extensions.upgrade) and runs the tunnel to `authority`, the CONNECT target as sent.
// Every failure ends the tunnel silently.
boost::asio::awaitable<void> process_connect(ProxyContext ctx, Request connect,
                                             std::string authority);

// How long a tunnel waits for the client's first bytes before it gives up. Clients start
// a tunnel at once (a TLS client hello, a request); this only frees tasks of clients that
// never speak.
inline constexpr std::chrono::seconds tunnel_first_read_bound{300};

// One read of at most 4 bytes into `peek`; yields how many came (0 when the client has
// closed). When nothing has come within `bound`, `abort` is called (it must make the pending
// read complete, by closing the stream) and the read fails with timed_out.
template <class Stream, class Abort>
boost::asio::awaitable<boost::system::result<std::size_t>> read_first_bytes(
    Stream& stream, std::array<unsigned char, 4>& peek, std::chrono::steady_clock::duration bound,
    Abort abort) {
  namespace asio = boost::asio;
  enum : int { Pending, Read, Expired };
  // The timer and the read may complete on two threads: whichever comes first decides.
  auto state = std::make_shared<std::atomic<int>>(Pending);
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  timer.async_wait([state, abort](boost::system::error_code ec) mutable {
    int pending = Pending;
    if (!ec && state->compare_exchange_strong(pending, Expired)) abort();
  });
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(peek), detail::use_nothrow);
  int pending = Pending;
  const bool first = state->compare_exchange_strong(pending, Read);
  timer.cancel();
  if (!first) co_return boost::system::error_code(asio::error::timed_out);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return ec;
  co_return n;
}

enum class TunnelStart { PlainHttp, Tls, PassThrough };

// The peek buffer as a whole: positions the one read did not fill are still 0.
TunnelStart classify_tunnel_start(const std::array<unsigned char, 4>& peek);

// Connects to the authority through the engine's connector (each resolved address in turn,
// the destination policy applied). Fails when the authority has no port, resolves to nothing,
// is refused or no address accepts.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> connect_tunnel_target(
    Resolver& resolver, std::string_view authority, const DestinationPolicy& policy = {});

}  // namespace kestrine::detail
