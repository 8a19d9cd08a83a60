#pragma once
// A server's deadlines and budgets as its connections and requests see them, and the timer that
// enforces a deadline on a stream.
#include <kestrine/context.hpp>
#include <kestrine/options.hpp>

#include "stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kestrine::detail {

struct EngineLimits {
  Http1Options http1;
  Http2Options http2;
  WebsocketOptions websocket;
  // Websocket message bytes being received now, every relay of the server together.
  mutable std::atomic<std::size_t> ws_in_flight{0};
};

// The limits of a context, or the defaults when it carries none.
const EngineLimits& limits_of(const ProxyContext& ctx);
std::shared_ptr<const EngineLimits> shared_limits_of(const ProxyContext& ctx);

// Cuts a stream when a deadline passes: its socket is shut down both ways, so whatever waits on
// it completes (a read with the end of the stream) and its owner closes it. Armed again, the
// earlier deadline is gone. The timer may fire on any thread of its executor.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& ex)
      : state_(std::make_shared<State>()), timer_(ex) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(ByteStream& stream, std::chrono::steady_clock::duration d);
  void arm(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration d);
  void disarm();
  // The last deadline passed and cut its stream.
  bool expired() const;

 private:
  struct State {
    mutable std::mutex m;
    ByteStream* stream = nullptr;
    asio::ip::tcp::socket* socket = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  void start(std::chrono::steady_clock::duration d, std::uint64_t generation);
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace kestrine::detail
