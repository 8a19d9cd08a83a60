/*
 * Serves fixed answers over loopback on a port the system picks, running the io_context on its own
 * thread. Each connection is read up to the blank line that ends the headers. The request path is
 * recorded, the registered answer or a 404 is written, and the socket is shut down. The mutex
 * guards answers_ and requested_, because tests touch them from their own thread while handlers
 * run on the server thread.
 */
#include "http_server.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>
#include <memory>

namespace webshell::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpServer::HttpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  accept();
  // accept() must queue work before run() starts; otherwise run would return at once with nothing
  // to do.
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() {
  // Stopping the context makes run() return even with an accept still pending, so the join does
  // not block.
  io_.stop();
  thread_.join();
}

void HttpServer::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(a);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

std::vector<std::string> HttpServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void HttpServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    auto buf = std::make_shared<asio::streambuf>();
    asio::async_read_until(
        *sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          std::istream in(buf.get());
          std::string method, path;
          in >> method >> path;
          Answer a{404, "not found"};
          {
            std::lock_guard lock(mutex_);
            requested_.push_back(path);
            if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
          }
          // A 204 always goes out with a zero length and no body, whatever body was registered for
          // the path.
          auto out = std::make_shared<std::string>(
              "HTTP/1.1 " + std::to_string(a.status) +
              " X\r\nContent-Length: " + std::to_string(a.status == 204 ? 0 : a.body.size()) +
              "\r\nConnection: close\r\n\r\n" + (a.status == 204 ? "" : a.body));
          asio::async_write(*sock, asio::buffer(*out),
                            [sock, out](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              sock->shutdown(tcp::socket::shutdown_both, ignored);
                            });
        });
    // Re-arming at once lets the next connection be accepted while this one is still being read.
    accept();
  });
}

}  // namespace webshell::testing
