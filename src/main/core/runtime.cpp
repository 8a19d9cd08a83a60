/*
 * Runs one io_context on a pool of threads. A work guard keeps the context running until stop
 * releases the guard, stops the context and joins every thread.
 */
#include "runtime.hpp"

#include <algorithm>

namespace orvalis {

Runtime& Runtime::shared() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads ? threads : std::max(2u, std::thread::hardware_concurrency()))),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          context_.get_executor())) {
  // Matches the context's concurrency hint: threads = 0 on an 8-thread machine gives 8, and on a
  // single-thread machine gives 2.
  unsigned n = threads ? threads : std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace orvalis
