/*
 * Lists network hardware from sysfs. Each entry under sysfs_net is kept only when its ARP type is
 * PPP, or Ethernet with a device link, in which case a phy80211 or wireless entry marks it as
 * Wi-Fi. The list is sorted by name.
 */
#include "platform_netconfig.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace orvalis {

namespace {
// ARPHRD_* values of <linux/if_arp.h>.
constexpr int kArpEther = 1;
constexpr int kArpPpp = 512;
}  // namespace

std::vector<NetworkConfigEntry> network_configuration_list(const std::string& sysfs_net) {
  namespace fs = std::filesystem;
  std::vector<NetworkConfigEntry> list;
  std::error_code ec;
  // The error_code forms never throw: a missing directory or a failed step ends the loop, keeping
  // what was gathered so far.
  for (fs::directory_iterator it(sysfs_net, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    int arp_type = -1;
    // An unreadable type file leaves -1, so that entry is skipped.
    std::ifstream(dir / "type") >> arp_type;
    std::string type;
    std::error_code probe;
    if (arp_type == kArpPpp) {
      type = "PPP";
    } else if (arp_type == kArpEther && fs::exists(dir / "device", probe)) {
      // cfg80211 devices have phy80211; drivers with only wireless extensions have wireless.
      bool wifi = fs::exists(dir / "phy80211", probe) || fs::exists(dir / "wireless", probe);
      type = wifi ? "IEEE80211" : "Ethernet";
    } else {
      continue;
    }
    list.push_back({dir.filename().string(), type});
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

}  // namespace orvalis
