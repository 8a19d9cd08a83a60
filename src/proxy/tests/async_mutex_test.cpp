#include "proxy/async_mutex.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using orvalis::proxy::AsyncMutex;

// Holders on plain executors and on strands, on several threads, some waiting while they hold
// the lock: never two holders at once, and nobody is lost.
TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndStrands) {
  asio::io_context io;
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 2000;
  for (int i = 0; i < kTasks; ++i) {
    asio::any_io_executor ex = i % 2 ? asio::any_io_executor(asio::make_strand(io))
                                     : asio::any_io_executor(io.get_executor());
    asio::co_spawn(
        ex,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside++ > 0) overlap = true;
          int seen = counter;
          if (i % 7 == 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          counter = seen + 1;
          --inside;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks);
}

// Waiters get the lock in the order they asked for it.
TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        for (int i = 0; i < 5; ++i)
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                auto g = co_await mutex.lock();
                order.push_back(i);
              },
              asio::detached);
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A task that finds the lock free takes it even while a woken waiter is on its way; that waiter
// then keeps its place ahead of those who came after it.
TEST(AsyncMutex, AWaiterOvertakenOnWakingKeepsItsPlace) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto hold = [&](std::string name) -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    order.push_back(name);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto guard = co_await mutex.lock();
          order.push_back("first");
          // On strands, so that their wake-ups are queued rather than run inside the unlock.
          for (auto name : {"a", "b"})
            asio::co_spawn(asio::make_strand(io), hold(name), asio::detached);
          asio::steady_timer t(io, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        // Asks again at once, before "a" has resumed, and holds past its wake-up.
        auto again = co_await mutex.lock();
        order.push_back("again");
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "again", "a", "b"}));
}
