#pragma once
// One end of a relayed websocket conversation: Beast's websocket stream over a byte pipe of our
// own, split into a receiving half and a sending half that two tasks use at once.
//
// Beast runs every operation of an endpoint on the endpoint's strand. Its writes (pings, pongs and
// its own answers to pings and closes) land in an outgoing queue at once and a drain writes them
// out, so an answer to a ping never waits behind a message stalled on a slow reader. Text and
// binary messages and closes are framed here and queued the same way, a large payload moved into
// the queue rather than copied; a send waits for the drain (the flush) outside Beast's write lock,
// and its forwarder reads nothing more from its source meanwhile: one message in flight per
// direction.
#include <kestrine/hooks.hpp>

#include "stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace kestrine::detail {

// Largest message after its fragments are joined, and largest single frame.
constexpr std::size_t ws_message_max = std::size_t(64) << 20;
constexpr std::size_t ws_frame_max = std::size_t(16) << 20;

struct EngineLimits;

// Bytes of the server's websocket budget that one message holds; given back when it goes.
class WsReservation {
 public:
  WsReservation() = default;
  WsReservation(std::shared_ptr<const EngineLimits> limits, std::size_t bytes)
      : limits_(std::move(limits)), bytes_(bytes) {}
  WsReservation(WsReservation&& o) noexcept
      : limits_(std::move(o.limits_)), bytes_(std::exchange(o.bytes_, 0)) {}
  WsReservation& operator=(WsReservation&& o) noexcept {
    if (this != &o) {
      release();
      limits_ = std::move(o.limits_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~WsReservation() { release(); }
  std::size_t bytes() const { return bytes_; }
  // Bytes already taken from the budget join this reservation.
  void add(std::size_t bytes) { bytes_ += bytes; }
  void release();

 private:
  std::shared_ptr<const EngineLimits> limits_;
  std::size_t bytes_ = 0;
};

struct WsReceived {
  enum class State {
    Message,   // `message` holds it
    Finished,  // the closing handshake is done, or the endpoint was already closed or failed
    Failed,    // protocol violation, limits, bad UTF-8, a connection lost without closing, I/O
  };
  State state = State::Finished;
  WsMessage message;
  // Held until the message has been sent on (or dropped).
  WsReservation reserved;
};

class WsEndpoint;

class WsReceiveHalf {
 public:
  explicit WsReceiveHalf(std::shared_ptr<WsEndpoint> e) : endpoint_(std::move(e)) {}
  // The next message. Ping, pong and close come out as messages too; the endpoint has already
  // answered them itself.
  boost::asio::awaitable<WsReceived> receive();

 private:
  std::shared_ptr<WsEndpoint> endpoint_;
};

class WsSendHalf {
 public:
  explicit WsSendHalf(std::shared_ptr<WsEndpoint> e) : endpoint_(std::move(e)) {}
  // Writes and flushes one message of any kind; false when the endpoint is closed or broken.
  boost::asio::awaitable<bool> send(WsMessage message);

 private:
  std::shared_ptr<WsEndpoint> endpoint_;
};

// The endpoint closes its connection once both halves (and every other handle) are gone.
class WsEndpoint {
 public:
  struct Core;
  explicit WsEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WsEndpoint();
  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  // Server role over a client connection whose 101 has already been written.
  // `limits`: the server's websocket budget and deadlines; none: the defaults.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<WsEndpoint>>> server(
      std::unique_ptr<ByteStream> stream, std::shared_ptr<const EngineLimits> limits = nullptr);
  // Client role over a connection whose handshake has been done and verified; `rest` holds what
  // the server sent past its answer. With `beside`, it runs on that endpoint's strand: a relay's
  // two ends and its forwarders then take turns without handing work between strands, and it
  // shares that endpoint's limits.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<WsEndpoint>>> client(
      std::unique_ptr<ByteStream> stream, std::string rest, const WsEndpoint* beside = nullptr);

  static std::pair<WsReceiveHalf, WsSendHalf> split(std::shared_ptr<WsEndpoint> endpoint) {
    return {WsReceiveHalf(endpoint), WsSendHalf(endpoint)};
  }

  Core& core() { return *core_; }
  // The strand every operation of the endpoint runs on.
  boost::asio::strand<boost::asio::any_io_executor> executor() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrine::detail
