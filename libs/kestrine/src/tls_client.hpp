#pragma once
// The TLS client side of upstream connections: one context per set of trust anchors, and the
// host-name (or IP address) check on every connection.
#include <kestrine/upstream_client.hpp>

#include "stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kestrine::detail {

class TlsClient {
 public:
  // TLS 1.2 or later; the peer's chain is checked against `anchors` only.
  explicit TlsClient(const TrustAnchors& anchors);

  // The handshake over `socket` for `host` (a name, or an IP literal without brackets); a
  // server that has not finished it within `timeout` fails it with timed_out.
  boost::asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> connect(
      boost::asio::ip::tcp::socket socket, const std::string& host,
      std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max());

 private:
  boost::asio::ssl::context context_;
};

}  // namespace kestrine::detail
