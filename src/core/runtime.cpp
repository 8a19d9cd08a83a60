#include "runtime.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <string>

namespace orvalis {

namespace {
// Three quarters of the hardware threads, at least two. TLS handshakes want every core they
// can get, but workers on all of them compete with the window, its web view and the programs
// beside it, and lose more than they gain.
unsigned default_threads() { return std::max(2u, std::thread::hardware_concurrency() * 3 / 4); }
}  // namespace

// One thread runs it, which lets Asio skip waking other threads for each handler.
struct Runtime::Worker : boost::asio::io_context {
  Worker() : boost::asio::io_context(1), work(get_executor()) {}
  using boost::asio::io_context::shutdown;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime& Runtime::shared() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime(unsigned threads) {
  unsigned n = threads ? threads : default_threads();
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i)
    threads_.emplace_back([w = workers_[i].get(), i] {
      // Named so that a thread list or a debugger tells the workers from the shell's threads.
      pthread_setname_np(pthread_self(), ("runtime-" + std::to_string(i + 1)).c_str());
      w->run();
    });
  boost::asio::post(blocking_, [] { pthread_setname_np(pthread_self(), "runtime-blocker"); });
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context::executor_type Runtime::executor() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->get_executor();
}

std::vector<boost::asio::any_io_executor> Runtime::workers() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& w : workers_) out.emplace_back(w->get_executor());
  return out;
}

void Runtime::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
  // A task left on one worker may own objects of another (a pooled connection, a timer): every
  // worker drops its tasks before any worker's services go.
  for (auto& w : workers_) w->shutdown();
}

}  // namespace orvalis
