#pragma once
// Which upstream addresses a client may have the proxy connect to. The proxy listens on every
// interface for the phone's sake; a client elsewhere on the network must not reach services
// that the computer running the proxy keeps to itself, nor the proxy through itself.
#include <boost/asio/ip/tcp.hpp>

namespace kestrine {

class DestinationPolicy {
 public:
  // No limit: the default, and what a client on this computer gets.
  DestinationPolicy() = default;
  // For a client at `client` that reached the listener bound to `listener` at `local`.
  static DestinationPolicy for_client(const boost::asio::ip::tcp::endpoint& client,
                                      const boost::asio::ip::tcp::endpoint& listener,
                                      const boost::asio::ip::tcp::endpoint& local);

  bool limited() const noexcept { return limited_; }
  // True for this computer itself, when limited: loopback and unspecified addresses at any port,
  // and the proxy's own listening addresses at its port.
  bool refuses(const boost::asio::ip::tcp::endpoint& destination) const;

 private:
  bool limited_ = false;
  boost::asio::ip::tcp::endpoint listener_;
  boost::asio::ip::tcp::endpoint local_;
};

}  // namespace kestrine
