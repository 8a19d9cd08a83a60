#pragma once
// A real avahi-daemon for discovery tests: its own dbus-daemon on a private socket, both
// confined to a test namespace whose one veth link leads to a second, empty test namespace,
// so the daemon's multicast stays between the two. The test process reaches the daemon through
// DBUS_SYSTEM_BUS_ADDRESS, which names one socket path for the whole process (libdbus reads
// the variable once).
#include "support/netns.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvalis::testing {

// A dbus-daemon of the system kind on the socket DIR/bus, open to every peer; started through
// `launcher` (for instance `ip netns exec NS`). Returns once the socket is there.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir, std::vector<std::string> launcher = {});
  static std::string address(const std::string& dir) { return "unix:path=" + dir + "/bus"; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
};

class AvahiNetns {
 public:
  static constexpr const char* kHostName = "orvpair.local";  // the daemon's own host
  static constexpr const char* kAddress = "192.0.2.1";       // its IPv4 address

  // Why the daemon cannot be run here, or nullopt when it can.
  static std::optional<std::string> unavailable();
  // The process's bus address; also set as DBUS_SYSTEM_BUS_ADDRESS.
  static std::string bus_address();
  static std::string work_dir();

  AvahiNetns();  // returns once the daemon is up; throws otherwise
  ~AvahiNetns();

  // avahi-publish -s, on the daemon's host or on `host`; returns once established.
  void publish_service(const std::string& name, int port, const std::string& host = {});
  // avahi-publish -a: an address record of a host of its own.
  void publish_address(const std::string& host, const std::string& address);
  void stop_daemon();

 private:
  void publish(std::vector<std::string> args);

  TestNetns daemon_ns_{"a"};
  TestNetns peer_ns_{"b"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ChildProcess> avahi_;
  std::vector<std::unique_ptr<ChildProcess>> publishers_;
};

}  // namespace orvalis::testing
