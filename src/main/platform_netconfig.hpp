#pragma once
// The network configuration list: the interfaces this system configures as network hardware,
// each with its type ("Ethernet", "IEEE80211" or "PPP"). Read from sysfs: PPP links, and
// Ethernet-framed links backed by a hardware device, Wi-Fi when the device is a wireless one.
// Virtual links (loopback, veth, bridges, tunnels) are not in the list.
#include <string>
#include <vector>

namespace orvalis {

struct NetworkConfigEntry {
  std::string name;
  std::string type;
};

std::vector<NetworkConfigEntry> network_configuration_list(
    const std::string& sysfs_net = "/sys/class/net");

}  // namespace orvalis
