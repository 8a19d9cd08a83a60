#pragma once
// The application's shared asynchronous runtime: one io_context run by a pool of worker
// threads. Commands and all proxy tasks run on it; the GTK main loop keeps the main thread.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace orvalis {

class Runtime {
 public:
  // The process's runtime, started on first use.
  static Runtime& shared();

  explicit Runtime(unsigned threads = 0);  // 0: hardware concurrency, from 2 to 4
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }
  void stop();

 private:
  boost::asio::io_context context_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace orvalis
