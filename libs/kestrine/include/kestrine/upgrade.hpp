#pragma once
// The hand-over of a connection after a 200 to CONNECT or a 101: the connection layer completes
// it once the response has been written, and the task that owns the upgrade (tunnel, websocket)
// waits for it.
#include <kestrine/stream.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace kestrine {

class PendingUpgrade {
 public:
  PendingUpgrade() = default;
  PendingUpgrade(const PendingUpgrade&) = delete;
  PendingUpgrade& operator=(const PendingUpgrade&) = delete;
  ~PendingUpgrade();

  // Waits for the hand-over and yields the upgraded stream, which gives back first the bytes
  // the HTTP layer had read past the request head; nullptr when the connection ended (or its
  // response was not an upgrade). One waiter at a time.
  asio::awaitable<std::unique_ptr<ByteStream>> wait();

  // Connection side: hands the stream over (nullptr: no upgrade). Only the first call counts;
  // a stream given when nobody waits is kept until a waiter comes or this object goes.
  void complete(std::unique_ptr<ByteStream> stream);
  bool completed() const;

 private:
  using Handler = asio::any_completion_handler<void(std::unique_ptr<ByteStream>)>;
  mutable std::mutex m_;
  bool done_ = false;
  std::unique_ptr<ByteStream> stream_;
  std::optional<Handler> waiter_;
  asio::any_io_executor waiter_executor_;
};

}  // namespace kestrine
