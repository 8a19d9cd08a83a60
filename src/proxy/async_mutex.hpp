#pragma once
// A lock for coroutines: a waiting task suspends, no worker thread blocks, one holder at a time,
// waiters served in arrival order.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace orvalis::proxy {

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

  // Waits for the lock; it is released when the returned guard is dropped.
  boost::asio::awaitable<Guard> lock() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, ex](auto handler) {
          std::unique_lock l(m_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            resume(ex, std::move(handler));
            return;
          }
          waiters_.push_back({ex, std::move(handler)});
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock l(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    resume(next.executor, std::move(next.handler));
  }

  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  static void resume(const boost::asio::any_io_executor& ex,
                     boost::asio::any_completion_handler<void()> handler) {
    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace orvalis::proxy
