#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with fixed answers per path, for the updater's tests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webshell::testing {

class HttpServer {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  HttpServer();
  ~HttpServer();
  void answer(const std::string& path, Answer a);
  std::string url(const std::string& path) const;
  std::vector<std::string> requested() const;  // paths in arrival order

 private:
  void accept();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace webshell::testing
