/*
 * Decides whether a proxied client's outgoing connection should be refused because it would lead
 * back to this machine. for_client records the client, listener and local endpoints with
 * IPv4-mapped addresses reduced to plain IPv4. refuses then checks each destination against
 * loopback, the unspecified address and those endpoints. When the listener is bound to the
 * unspecified address, it also compares the destination with the interface addresses.
 */
#include <kestrine/destination.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace kestrine {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An address of one of this computer's interfaces.
bool is_interface_address(const asio::ip::address& a) {
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the address counts as not found.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
      found = asio::ip::address_v4(b) == a.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
      found = asio::ip::address_v6(b) == a.to_v6();
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

DestinationPolicy DestinationPolicy::for_client(const tcp::endpoint& client,
                                                const tcp::endpoint& listener,
                                                const tcp::endpoint& local) {
  DestinationPolicy p;
  // Only clients that are not on loopback are limited; a local client may reach any destination.
  p.limited_ = !unmapped(client.address()).is_loopback();
  p.listener_ = tcp::endpoint(unmapped(listener.address()), listener.port());
  p.local_ = tcp::endpoint(unmapped(local.address()), local.port());
  return p;
}

bool DestinationPolicy::refuses(const tcp::endpoint& destination) const {
  if (!limited_) return false;
  const auto a = unmapped(destination.address());
  if (a.is_loopback() || a.is_unspecified()) return true;
  // A destination on a different port from the listener's is not refused once it has passed the
  // loopback and unspecified checks.
  if (destination.port() != listener_.port()) return false;
  if (a == local_.address() || a == listener_.address()) return true;
  return listener_.address().is_unspecified() && is_interface_address(a);
}

}  // namespace kestrine
