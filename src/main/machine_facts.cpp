/*
 * Gathers machine facts for three page commands: a platform UUID parsed from an ioreg report, the
 * interface carrying outbound traffic, and the first bindable TCP port. The default interface is
 * found by asking the kernel which local address a UDP socket toward a probe address would use.
 * That address is matched against the getifaddrs entries, and the match gets its configured type,
 * MAC, flags and lowest-metric default gateway from /proc. Text from outside goes through
 * nlohmann::json's replace handler, so bad bytes become U+FFFD instead of throwing.
 */
#include "machine_facts.hpp"

#include "commands.hpp"
#include "platform_netconfig.hpp"

#include "core/utf8.hpp"

#include <orvalis/settings.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace orvalis {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // parse_platform_uuid trims with this, so NEL, no-break spaces and the other Unicode spaces are
  // stripped as well as ASCII white space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string json_text(const std::string& s) {
  // Outside bytes (interface names, tool output) may not be UTF-8; never throw on them.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- addresses and routes ---

struct Address {
  int family = AF_UNSPEC;
  std::string text;
};

std::string address_text(const sockaddr* sa) {
  // The buffer is zeroed so that a family other than IPv4 or IPv6 yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// The local address of a UDP socket connected to the public address: connecting only picks
// the route, no datagram is sent.
std::optional<Address> outbound_address(const std::string& public_address) {
  sockaddr_storage any{}, target{};
  socklen_t len = 0;
  auto* t4 = reinterpret_cast<sockaddr_in*>(&target);
  auto* t6 = reinterpret_cast<sockaddr_in6*>(&target);
  if (inet_pton(AF_INET, public_address.c_str(), &t4->sin_addr) == 1) {
    t4->sin_family = AF_INET;
    // The port only completes the destination address for connect.
    t4->sin_port = htons(80);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, public_address.c_str(), &t6->sin6_addr) == 1) {
    t6->sin6_family = AF_INET6;
    t6->sin6_port = htons(80);
    len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  // any is the zeroed wildcard address of the same family with port 0, so bind lets the kernel
  // pick; len fits that family's structure.
  any.ss_family = target.ss_family;
  int fd = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&any), len) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&target), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  // The socket is closed on every path before the outcome is examined.
  close(fd);
  if (!ok) return std::nullopt;
  return Address{local.ss_family, address_text(reinterpret_cast<sockaddr*>(&local))};
}

struct Link {
  std::string name;
  unsigned flags = 0;
  std::optional<std::array<unsigned char, 6>> mac;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// The interface address list, one entry per interface in the order the system lists them.
std::optional<std::vector<Link>> list_links() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<Link> links;
  for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // getifaddrs yields one entry per address, so entries are merged by name. A linear search
    // keeps first-seen order, e.g. an interface's packet, IPv4 and IPv6 entries fill one Link.
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const Link& l) { return l.name == ifa->ifa_name; });
    if (it == links.end()) {
      links.push_back({ifa->ifa_name, ifa->ifa_flags, std::nullopt, {}, {}});
      it = links.end() - 1;
    }
    // The Link is created before this check, so interfaces with no address are still listed.
    if (!ifa->ifa_addr) continue;
    switch (ifa->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        // Flags come from the AF_PACKET entry when there is one; otherwise they stay those of the
        // first entry seen.
        it->flags = ifa->ifa_flags;
        // Only six-byte hardware addresses are kept; any other length leaves mac empty, which
        // mac_text shows as "(not set)".
        if (ll->sll_halen == 6) {
          std::array<unsigned char, 6> mac{};
          std::copy_n(ll->sll_addr, 6, mac.begin());
          it->mac = mac;
        }
        break;
      }
      case AF_INET:
        it->ipv4.push_back(address_text(ifa->ifa_addr));
        break;
      case AF_INET6:
        it->ipv6.push_back(address_text(ifa->ifa_addr));
        break;
      default:
        break;
    }
  }
  freeifaddrs(head);
  return links;
}

struct DefaultRoute {
  std::string iface;
  std::string gateway;
  unsigned long metric = 0;
};

bool parse_hex(const std::string& s, unsigned long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtoul(s.c_str(), &end, 16);
  // The whole string must be hex: "0A" gives 10 and true, while "0G" gives false.
  return *end == '\0';
}

// A route counts only when both bits are set: it is up and it goes through a gateway.
constexpr unsigned long kRouteUsable = RTF_UP | RTF_GATEWAY;

// Default routes through a gateway, from the kernel's IPv4 table: addresses in hex, as the
// 32-bit value in host order.
std::vector<DefaultRoute> ipv4_default_routes() {
  std::vector<DefaultRoute> routes;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped; columns after the mask are ignored.
    if (!(fields >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long d = 0, g = 0, f = 0, m = 0, mk = 0;
    if (!parse_hex(dest, d) || !parse_hex(gw, g) || !parse_hex(flags, f) || !parse_hex(mask, mk))
      continue;
    // The metric column is decimal, unlike the hex columns around it.
    m = std::strtoul(metric.c_str(), nullptr, 10);
    // A default route has destination 0 and mask 0. Flags 0003 carry both RTF_UP (1) and
    // RTF_GATEWAY (2) and pass, while 0001 does not.
    if (d != 0 || mk != 0 || (f & kRouteUsable) != kRouteUsable) continue;
    in_addr a{};
    // The table's hex already is the stored in_addr value, so it goes into s_addr with no byte
    // swap.
    a.s_addr = static_cast<in_addr_t>(g);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    routes.push_back({iface, buf, m});
  }
  return routes;
}

// The same from the IPv6 table: addresses as 32 hex digits in network order.
std::vector<DefaultRoute> ipv6_default_routes() {
  std::vector<DefaultRoute> routes;
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dest, dest_len, src, src_len, gw, metric, refcnt, use, flags, iface;
    if (!(fields >> dest >> dest_len >> src >> src_len >> gw >> metric >> refcnt >> use >> flags >>
          iface))
      continue;
    unsigned long plen = 0, m = 0, f = 0;
    // In this table the prefix length, metric and flags are hex, and the gateway must be exactly
    // 32 hex digits.
    if (!parse_hex(dest_len, plen) || !parse_hex(metric, m) || !parse_hex(flags, f) ||
        gw.size() != 32)
      continue;
    if (plen != 0 || (f & kRouteUsable) != kRouteUsable) continue;
    in6_addr a{};
    bool hex = true;
    // Each pair of digits becomes one byte in order, e.g. a gateway starting "fe80" gives bytes
    // 0xfe, 0x80. A non-hex pair drops the whole route.
    for (std::size_t i = 0; i < 16 && hex; ++i) {
      unsigned long byte = 0;
      hex = parse_hex(gw.substr(2 * i, 2), byte);
      a.s6_addr[i] = static_cast<unsigned char>(byte);
    }
    if (!hex) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    routes.push_back({iface, buf, m});
  }
  return routes;
}

// The gateway of the interface's preferred default route, IPv4 before IPv6.
std::optional<std::string> gateway_of(const std::string& iface) {
  // IPv4 routes are searched first, and IPv6 counts only when the interface has no IPv4 default
  // route. The lowest metric wins, and the first listed wins a tie.
  for (const auto& routes : {ipv4_default_routes(), ipv6_default_routes()}) {
    const DefaultRoute* best = nullptr;
    for (const auto& r : routes)
      if (r.iface == iface && (!best || r.metric < best->metric)) best = &r;
    if (best) return best->gateway;
  }
  return std::nullopt;
}

// Any other value, including an interface with no configured entry, becomes "Unknown".
std::string interface_type_name(const std::string& configured_type) {
  if (configured_type == "Ethernet") return "Ethernet";
  if (configured_type == "IEEE80211") return "Wireless IEEE 802.11";
  if (configured_type == "PPP") return "PPP";
  return "Unknown";
}

std::string mac_text(const std::optional<std::array<unsigned char, 6>>& mac) {
  if (!mac) return "(not set)";
  // Six two-digit bytes and five colons take 17 characters, plus the terminator.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", (*mac)[0], (*mac)[1], (*mac)[2],
                (*mac)[3], (*mac)[4], (*mac)[5]);
  return buf;
}

}  // namespace

std::optional<std::string> parse_platform_uuid(std::string_view report) {
  // Decoding first turns broken bytes into U+FFFD, so a damaged report still parses.
  const std::u32string text = decode_utf8_lossy(report);
  const std::u32string_view key = U"IOPlatformUUID";
  std::u32string_view rest = text;
  while (true) {
    auto nl = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, nl);
    // The first line containing the key anywhere wins, and the value is what follows its last '='.
    // E.g. `"IOPlatformUUID" = "ABC"` gives ABC once quotes and white space are stripped from both
    // ends.
    if (line.find(key) != std::u32string_view::npos) {
      auto eq = line.rfind(U'=');
      std::u32string_view value = eq == std::u32string_view::npos ? line : line.substr(eq + 1);
      auto strip = [](char32_t c) { return c == U'"' || is_white_space(c); };
      while (!value.empty() && strip(value.front())) value.remove_prefix(1);
      while (!value.empty() && strip(value.back())) value.remove_suffix(1);
      return encode_utf8(value);
    }
    // A report without the key, including an empty one, gives nothing.
    if (nl == std::u32string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

MachineId read_machine_id(const PlatformIdFiles& files) {
  ProcessOutput report = platform_expert_report(files);
  // A tool that failed to start and a report without the key give different messages;
  // get_machine_id rejects with either.
  if (!report.started) return {std::nullopt, "Failed to run ioreg: " + report.error};
  if (auto id = parse_platform_uuid(report.out)) return {std::move(id), {}};
  return {std::nullopt, std::string(kNoPlatformUuid)};
}

std::string InterfaceInfo::to_json() const {
  nlohmann::ordered_json j;
  j["index"] = index;
  j["name"] = name;
  j["interface_type"] = interface_type;
  j["mac_address"] = mac_address;
  j["flags"] = flags;
  j["gateway"] = gateway;
  j["ipv4"] = ipv4;
  j["ipv6"] = ipv6;
  // ordered_json keeps keys in insertion order, and invalid UTF-8 in any field is replaced rather
  // than thrown.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

NetworkProbe default_network_probe() { return {std::string(settings::outbound_probe_address)}; }

std::optional<InterfaceInfo> find_default_interface(const NetworkProbe& probe) {
  auto local = outbound_address(probe.public_address);
  if (!local) return std::nullopt;
  auto links = list_links();
  if (!links) return std::nullopt;
  for (const Link& link : *links) {
    // Only the list of the outbound address's family is searched, compared as text.
    const auto& addresses = local->family == AF_INET ? link.ipv4 : link.ipv6;
    if (std::find(addresses.begin(), addresses.end(), local->text) == addresses.end()) continue;
    std::map<std::string, std::string> types;
    // The configured types are read only once a matching link is found.
    for (auto& entry : network_configuration_list(probe.sysfs_net)) types[entry.name] = entry.type;
    InterfaceInfo info;
    // if_nametoindex returns 0 when the name is unknown, giving "0".
    info.index = std::to_string(if_nametoindex(link.name.c_str()));
    info.name = link.name;
    info.interface_type = interface_type_name(types.count(link.name) ? types[link.name] : "");
    info.mac_address = mac_text(link.mac);
    info.flags = std::to_string(link.flags);
    info.gateway = gateway_of(link.name).value_or("(not set)");
    info.ipv4 = link.ipv4.empty() ? "0.0.0.0" : link.ipv4.front();
    info.ipv6 = link.ipv6.empty() ? "0.0.0.0" : link.ipv6.front();
    return info;
  }
  return std::nullopt;
}

std::string default_interface_json(const NetworkProbe& probe) {
  auto info = find_default_interface(probe);
  // Any failure along the way gives an empty JSON object rather than an error.
  return info ? info->to_json() : "{}";
}

// port is unsigned, so a range ending at 65535 ends the loop instead of wrapping to 0. Ports from
// first to last are tried inclusively.
std::optional<std::uint16_t> first_available_port(std::uint16_t first, std::uint16_t last) {
  for (unsigned port = first; port <= last; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed socket call skips that port instead of ending the search.
    if (fd < 0) continue;
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // With SO_REUSEADDR a port in TIME_WAIT counts as free. The socket closes right after, so a
    // port is only known free at the moment of the check.
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(fd, 128) == 0;
    close(fd);
    if (ok) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

// --- commands ---

boost::asio::awaitable<CommandResult> get_machine_id() {
  // Called with its default argument; a missing id rejects with the message read_machine_id chose.
  MachineId m = read_machine_id();
  if (!m.id) co_return CommandResult::reject(m.error);
  co_return CommandResult::reply(json_text(*m.id));
}

boost::asio::awaitable<CommandResult> get_default_interface() {
  // The interface JSON is wrapped again by json_text, so the page receives a JSON string holding
  // the object's text, not an object.
  co_return CommandResult::reply(json_text(default_interface_json()));
}

boost::asio::awaitable<CommandResult> find_available_port() {
  // Called with its default range; when no port in it binds, the reply is null.
  auto port = first_available_port();
  co_return CommandResult::reply(port ? std::to_string(*port) : "null");
}

}  // namespace orvalis
