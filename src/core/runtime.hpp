#pragma once
// The application's shared asynchronous runtime: a pool of worker threads, each running an
// io_context of its own, so that a connection's steps never wait for another thread to wake.
// Commands and all proxy tasks run on it; the GTK main loop keeps the main thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvalis {

class Runtime {
 public:
  // The process's runtime, started on first use.
  static Runtime& shared();

  explicit Runtime(unsigned threads = 0);  // 0: 3/4 of the hardware threads, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A worker's executor, each call the next worker in turn.
  boost::asio::io_context::executor_type executor();
  // Every worker's executor, in order.
  std::vector<boost::asio::any_io_executor> workers() const;
  // For work that blocks (a download, a slow system call): it must not hold up a worker's
  // connections.
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }
  void stop();

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool blocking_{1};
};

}  // namespace orvalis
