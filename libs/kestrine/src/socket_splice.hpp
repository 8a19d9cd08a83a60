#pragma once
// Moving the rest of a body from one TCP socket to another through a pipe: the bytes go from
// socket to socket inside the kernel, never copied into this process and out again. A large
// response that nobody changes on its way costs two copies less.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrine::detail {

// Below this, reading and writing through the usual buffer costs less than the pipe's calls.
inline constexpr std::uint64_t splice_min_bytes = 16384;

// A body source whose remaining bytes can be taken straight from its socket.
class SocketBody {
 public:
  struct Rest {
    boost::asio::ip::tcp::socket* socket;
    std::uint64_t bytes;
    // The source is given up when it brings nothing for this long.
    std::chrono::steady_clock::duration stall = std::chrono::steady_clock::duration::max();
  };
  virtual ~SocketBody() = default;
  // The socket and the exact count, when all that is left of the body is still unread there.
  virtual std::optional<Rest> unread_rest() = 0;
  // All of the rest went past the reader.
  virtual void taken() = 0;
  // The rest could not all be had: the source is not to be read again.
  virtual void abandon() = 0;
};

struct SpliceResult {
  boost::system::error_code ec;  // the first failure, on either side
  std::uint64_t written = 0;     // bytes the destination took
  bool source_failed = false;    // the source ended or failed before `bytes`
  bool unavailable = false;      // no pipe to be had: nothing was moved, the caller copies
};

// Moves exactly `bytes` from `from` to `to` (both plain TCP sockets), waiting on either as
// needed. Bytes read from `from` before a failure of `from` are still written to `to`. A wait
// for `from` longer than `stall` fails the source.
boost::asio::awaitable<SpliceResult> splice_between(
    boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to, std::uint64_t bytes,
    std::chrono::steady_clock::duration stall = std::chrono::steady_clock::duration::max());

// One direction of a pass-through tunnel between two plain TCP sockets, through a pipe that
// holds at most `buffer` bytes: each piece read is written whole before the next read, with more
// to follow, and pushed when the source pauses. Ends at the source's end of stream, which it
// does not pass on (the caller half-closes), or with the first failure; a cancellation of the
// calling task ends it with operation_aborted. `unavailable` in the result: no pipe could be
// had and nothing was read. While data flows, `burst` pieces move before the worker is given to
// other tasks. `held`: bytes written to `to` before, with more to follow, still to be pushed.
boost::asio::awaitable<SpliceResult> splice_stream(boost::asio::ip::tcp::socket& from,
                                                   boost::asio::ip::tcp::socket& to,
                                                   std::size_t buffer, int burst_length,
                                                   bool held = false);

}  // namespace kestrine::detail
