/*
 * Runs a loopback HTTP origin for tests. One thread accepts connections and starts a thread for
 * each one; that thread reads requests one after another and answers each with describe's JSON.
 * The accept loop and the destructor share the stopping flag and the mutex-guarded connection
 * list. Teardown order matters: the flag is set, a dummy connection wakes accept, the accept
 * thread is joined, and then each socket is shut down and its thread joined.
 */
#include "support/echo_origin.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace orvalis::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct EchoOrigin::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the constructor reads back for port_ and url.
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Connections being served; shut down and joined before the io_context they belong to goes.
  std::mutex m;
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::thread>> connections;

  // The JSON reply: {"method","target","headers":[[name,value]...],"body"}; for a target that
  // starts with "/sink" the body is counted and dropped, and "received" holds the count.
  static std::string describe(const http::request_parser<http::buffer_body>& parser,
                              const std::string& body, std::uint64_t received) {
    const auto& req = parser.get();
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& f : req)
      headers.push_back({std::string(f.name_string()), std::string(f.value())});
    nlohmann::json j = {{"method", std::string(req.method_string())},
                        {"target", std::string(req.target())},
                        {"headers", headers},
                        {"body", body},
                        {"received", received}};
    // The replace handler swaps invalid UTF-8 in headers or body for a replacement character
    // instead of throwing, so binary bodies still get a reply.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      // Removes the parser's default body cap so uploads of any size are read.
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      const bool sink = parser.get().target().starts_with("/sink");
      std::string body;
      std::uint64_t received = 0;
      // buffer_body writes into chunk, and after each read its size holds the space left. So 65536
      // minus that is the bytes just read: 1000 left means 64536 read.
      char chunk[65536];
      while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        http::read(socket, buffer, parser, ec);
        // need_buffer only means chunk is full, and the loop hands the parser the buffer again.
        if (ec && ec != http::error::need_buffer) return;
        std::size_t n = sizeof chunk - parser.get().body().size;
        received += n;
        if (!sink) body.append(chunk, n);
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = describe(parser, body, received);
      res.keep_alive(parser.get().keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !parser.get().keep_alive()) return;
    }
  }

  void run() {
    while (!stopping) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(acceptor.accept(ec));
      // Checked after accept so the destructor's waking connection is dropped, not served.
      if (ec || stopping) return;
      std::lock_guard l(m);
      connections.emplace_back(socket, std::thread([socket] { serve(*socket); }));
    }
  }
};

EchoOrigin::EchoOrigin() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->run(); });
}

EchoOrigin::~EchoOrigin() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the blocking accept.
  tcp::socket poke(impl_->io);
  poke.connect({asio::ip::address_v4::loopback(), port_}, ec);
  // Joined before locking so no connection is added while the list is walked.
  impl_->thread.join();
  std::lock_guard l(impl_->m);
  for (auto& [socket, thread] : impl_->connections) {
    // Shutdown makes the serve thread's blocked read fail, so its join returns.
    socket->shutdown(tcp::socket::shutdown_both, ec);
    thread.join();
  }
}

std::string EchoOrigin::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace orvalis::test
