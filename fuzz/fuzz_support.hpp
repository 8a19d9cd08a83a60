#pragma once
// What the fuzz targets share: a broken promise aborts with a line saying which, and one run of a
// task on a private io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

// Runs `task` and whatever it spawns until all of it is done. An exception out of the task is a
// failure: the engine reports errors as values.
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "task threw: %s\n", x.what());
      }
      std::abort();
    }
    done = true;
  });
  io.run();
  FUZZ_CHECK(done);
}

}  // namespace fuzz
