#pragma once
// A lock for coroutines: a waiting task suspends, no worker thread blocks, one holder at a time,
// queued waiters served in arrival order. A task that finds the lock free takes it at once, even
// while a woken waiter is on its way: handing the lock over would leave it held, and every other
// task waiting, for the whole time the waiter takes to be scheduled. A waiter that wakes to find
// the lock taken again goes back to the head of the queue.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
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
    for (bool woken = false;; woken = true) {
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard l(m_);
        if (!locked_) {
          locked_ = true;
          break;
        }
        // Each waiter waits on a channel of its own executor and resumes there. (Stored
        // type-erased handlers, and one shared channel on the system executor, both leave a
        // holder running on a strand with a dangling executor in this Asio version.)
        wakeup = std::make_shared<Wakeup>(ex, 1);
        if (woken) {
          waiters_.push_front(wakeup);
        } else {
          waiters_.push_back(wakeup);
        }
      }
      co_await wakeup->async_receive(boost::asio::use_awaitable);
    }
    co_return Guard(this);
  }

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void unlock() {
    std::shared_ptr<Wakeup> next;
    {
      std::lock_guard l(m_);
      locked_ = false;
      if (waiters_.empty()) return;
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Wakeup>> waiters_;
};

}  // namespace orvalis::proxy
