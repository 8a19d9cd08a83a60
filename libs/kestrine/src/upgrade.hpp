#pragma once
// The hand-over of a connection after a 200 to CONNECT or a 101: the connection layer completes
// it once the response has been written, and the task that owns the upgrade (tunnel, websocket)
// waits for it.
#include "stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>

namespace kestrine::detail {

class PendingUpgrade {
 public:
  explicit PendingUpgrade(asio::any_io_executor ex);
  PendingUpgrade(const PendingUpgrade&) = delete;
  PendingUpgrade& operator=(const PendingUpgrade&) = delete;

  // Waits for the hand-over and yields the upgraded stream, which gives back first the bytes
  // the HTTP layer had read past the request head; nullptr when the connection ended (or its
  // response was not an upgrade). One waiter.
  asio::awaitable<std::unique_ptr<ByteStream>> wait();

  // Connection side: hands the stream over (nullptr: no upgrade). Only the first call counts;
  // a stream given when nobody waits is kept until a waiter comes or this object goes.
  void complete(std::unique_ptr<ByteStream> stream);
  bool completed() const { return completed_.load(); }

 private:
  // Asio's own thread-safe hand-over; a hand-rolled one that stores the waiter's erased
  // handler and posts it to a strand trips a use-after-free inside Asio 1.81.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::unique_ptr<ByteStream>)>;
  Channel channel_;
  std::atomic<bool> completed_{false};
};

}  // namespace kestrine::detail
