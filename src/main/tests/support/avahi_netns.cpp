/*
 * Runs a real avahi-daemon and its own dbus-daemon inside one test network namespace, joined by a
 * veth pair to a second namespace, and lets tests publish records there with avahi-publish. The
 * constructor works in a fixed order: it empties the per-process work directory and points
 * DBUS_SYSTEM_BUS_ADDRESS at the private bus. It then sets up both namespaces and the link, writes
 * the avahi config, starts the bus and then avahi. Each start blocks until a socket file or log
 * line appears, for at most 30 seconds, and throws if it does not. Teardown runs in reverse, and
 * every config, log and socket lives under the work directory.
 */
#include "support/avahi_netns.hpp"

#include "mdns_discovery.hpp"
#include "platform_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvalis::testing {

namespace {
using namespace std::chrono_literals;

// Generous bounds: CI may be a slow machine with two cores.
constexpr auto kStartBound = 30s;

// An ofstream that cannot open writes nothing and throws nothing, so a failed write shows up only
// later, as a daemon that does not start.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
}  // namespace

PrivateBus::PrivateBus(const std::string& dir, std::vector<std::string> launcher) {
  // The bus listens on address(dir), a unix socket at DIR/bus, and its policy lets any user own
  // any name and exchange any message.
  write_file(dir + "/dbus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>" +
                 address(dir) +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  // With the launcher {"ip","netns","exec",NS}, the full command becomes ip netns exec NS
  // dbus-daemon --config-file=DIR/dbus.conf --nofork --nopidfile, so the spawned child is the
  // daemon itself.
  launcher.insert(launcher.end(), {"dbus-daemon", "--config-file=" + dir + "/dbus.conf", "--nofork",
                                   "--nopidfile"});
  daemon_ = std::make_unique<ChildProcess>(launcher, dir + "/dbus.log");
  // Throwing here still destroys the already built daemon_, so the ChildProcess destructor stops
  // the half-started bus.
  if (!wait_until([&] { return std::filesystem::exists(dir + "/bus"); }, kStartBound))
    throw std::runtime_error("dbus-daemon did not start: see " + dir + "/dbus.log");
}

std::optional<std::string> AvahiNetns::unavailable() {
  // Checks the tools in this order and reports only the first one missing; the namespace check
  // comes last.
  for (const char* tool : {"avahi-daemon", "avahi-publish", "dbus-daemon"})
    if (!find_in_path(tool)) return std::string(tool) + " is not installed";
  return TestNetns::unavailable();
}

std::string AvahiNetns::work_dir() {
  // Under /tmp, not TMPDIR: the daemon's mount namespace hides what lies under /run.
  return "/tmp/orvalis-mdns-" + std::to_string(getpid());
}

std::string AvahiNetns::bus_address() { return PrivateBus::address(work_dir()); }

AvahiNetns::AvahiNetns() {
  namespace fs = std::filesystem;
  const std::string dir = work_dir();
  // Clears whatever an earlier process with the same pid left behind.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Overwrites any existing value.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address().c_str(), 1);

  // No duplicate-address wait, so the link-local IPv6 address is usable at once.
  for (const TestNetns* ns : {&daemon_ns_, &peer_ns_})
    ns->exec(
        {"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0"});
  // Creates both ends in the daemon namespace and moves veth1 into the peer namespace.
  daemon_ns_.ip(
      {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", peer_ns_.name()});
  daemon_ns_.ip({"addr", "add", std::string(kAddress) + "/24", "dev", "veth0"});
  // Same /24 as kAddress, so the two ends share one subnet.
  peer_ns_.ip({"addr", "add", "192.0.2.2/24", "dev", "veth1"});
  daemon_ns_.ip({"link", "set", "veth0", "up"});
  peer_ns_.ip({"link", "set", "veth1", "up"});

  // Only the label before the first dot goes into host-name, so "orvpair.local" becomes "orvpair";
  // with no dot, find gives npos and the whole name is kept.
  std::string host = kHostName;
  write_file(dir + "/avahi-daemon.conf",
             "[server]\n"
             "host-name=" +
                 host.substr(0, host.find('.')) +
                 "\n"
                 "domain-name=local\n"
                 "use-ipv4=yes\n"
                 "use-ipv6=yes\n"
                 "allow-interfaces=veth0\n"
                 "enable-dbus=yes\n"
                 "[wide-area]\n"
                 "enable-wide-area=no\n"
                 "[publish]\n"
                 "publish-hinfo=no\n"
                 "publish-workstation=no\n");

  bus_ = std::make_unique<PrivateBus>(
      dir, std::vector<std::string>{"ip", "netns", "exec", daemon_ns_.name()});

  // The daemon keeps its pid file and socket under /run/avahi-daemon: a private /run in its
  // own mount namespace, so it cannot meet the machine's own daemon and leaves nothing behind.
  avahi_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "ip", "netns", "exec", daemon_ns_.name(), "sh", "-c",
          "mount -t tmpfs tmpfs /run && "
          "exec avahi-daemon -f \"$1\" --no-chroot --no-drop-root --no-proc-title --no-rlimits",
          "sh", dir + "/avahi-daemon.conf"},
      dir + "/avahi.log");
  // Polls the log every 20 ms; a missing log reads as not yet started.
  if (!wait_until([&] { return file_contains(dir + "/avahi.log", "Server startup complete"); },
                  kStartBound))
    throw std::runtime_error("avahi-daemon did not start: see " + dir + "/avahi.log");
}

AvahiNetns::~AvahiNetns() {
  // Publishers go first because they talk to the daemon, and the daemon goes before the bus it
  // uses. The namespaces, as members, are deleted only after this body.
  publishers_.clear();
  avahi_.reset();
  bus_.reset();
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(work_dir(), ec);
}

void AvahiNetns::publish(std::vector<std::string> args) {
  // Logs are numbered by how many publishers exist, so the first is publish-0.log.
  std::string log = work_dir() + "/publish-" + std::to_string(publishers_.size()) + ".log";
  args.insert(args.begin(), {"ip", "netns", "exec", daemon_ns_.name(), "avahi-publish"});
  publishers_.push_back(std::make_unique<ChildProcess>(args, log));
  // On timeout the publisher stays in publishers_ and is stopped by the destructor.
  if (!wait_until([&] { return file_contains(log, "Established under name"); }, kStartBound))
    throw std::runtime_error("avahi-publish did not publish: see " + log);
}

void AvahiNetns::publish_service(const std::string& name, int port, const std::string& host) {
  std::vector<std::string> args{"-s"};
  // Without a host, no -H is passed and the record goes on the daemon's own host.
  if (!host.empty()) args.insert(args.end(), {"-H", host});
  args.insert(args.end(), {name, std::string(mdns::kPairingServiceType), std::to_string(port)});
  publish(args);
}

void AvahiNetns::publish_address(const std::string& host, const std::string& address) {
  publish({"-a", "-R", host, address});
}

// The later reset in the destructor is then a no-op on the null pointer.
void AvahiNetns::stop_daemon() { avahi_.reset(); }

}  // namespace orvalis::testing
