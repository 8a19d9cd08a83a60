#include "runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace orvalis {

namespace {
// Proxy work is short steps between socket waits, and each step handed to an idle worker costs a
// wake-up; past four workers those wake-ups cost more than the extra cores give (and the
// capture's request hooks run one at a time anyway).
unsigned default_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }
}  // namespace

Runtime& Runtime::shared() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads ? threads : default_threads())),
      work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          context_.get_executor())) {
  unsigned n = threads ? threads : default_threads();
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    threads_.emplace_back([this, i] {
      // Named so that a thread list or a debugger tells the workers from the shell's threads.
      pthread_setname_np(pthread_self(), ("runtime-" + std::to_string(i + 1)).c_str());
      context_.run();
    });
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
