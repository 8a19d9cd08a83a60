#pragma once
// A lock for coroutines: a waiting task suspends, no worker thread blocks, one holder at a time,
// waiters served in arrival order.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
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
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(m_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back(std::move(handler));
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
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    auto ex = boost::asio::get_associated_executor(next);
    boost::asio::post(ex, std::move(next));
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace orvalis::proxy
