#pragma once
// A lock for coroutines: a waiting task suspends, no worker thread blocks, one holder at a time,
// waiters served in arrival order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace orvalis::proxy {

// Built on a channel with room for one token: holding the lock means the token is in the
// channel. (A hand-rolled waiter queue that posts stored handlers breaks for coroutines running
// on strands with this Asio version; the channel does not.)
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() : channel_(boost::asio::system_executor(), 1) {}

  // Waits for the lock; it is released when the returned guard is dropped.
  boost::asio::awaitable<Guard> lock() {
    co_await channel_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    channel_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace orvalis::proxy
