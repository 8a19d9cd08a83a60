// The capture lock under contention from many tasks on several threads.
#include "proxy/async_mutex.hpp"

#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <vector>

namespace asio = boost::asio;
using orvalis::proxy::AsyncMutex;

namespace {

// Spawns 64 coroutines, each on its own strand over the shared runtime executor, that take the
// mutex and hold it across a 200-microsecond timer wait, with the guard living until the coroutine
// ends. `inside` counts current holders, so any entry that finds it nonzero is an overlap, and
// `foreign` counts resumptions off the task's own strand. Waiting on every future makes both
// counts final before they are checked.
TEST(CaptureLock, OneHolderAtATimeAndEachWaiterResumesOnItsOwnStrand) {
  orvalis::Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0}, overlaps{0}, foreign{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    auto strand = asio::make_strand(rt.executor());
    tasks.push_back(asio::co_spawn(
        strand,
        [&, strand]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (!strand.running_in_this_thread()) ++foreign;
          if (inside.fetch_add(1) != 0) ++overlaps;
          // Hold the lock across a suspension, as the request hook does.
          asio::steady_timer t(strand, std::chrono::microseconds(200));
          co_await t.async_wait(asio::use_awaitable);
          inside.fetch_sub(1);
        },
        asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
