#pragma once
// Facts about the machine for the pages: its platform UUID, the network interface that carries
// its outbound traffic, and the first free port of the proxy's range. No state is kept.
#include "platform_ioreg.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

inline constexpr std::string_view kNoPlatformUuid =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

// The value of the first line containing "IOPlatformUUID": the text after its last "=", with
// double quotes and Unicode white space stripped from both ends. Invalid UTF-8 reads as U+FFFD.
std::optional<std::string> parse_platform_uuid(std::string_view report);

struct MachineId {
  std::optional<std::string> id;
  std::string error;  // when there is no id
};
MachineId read_machine_id(const PlatformIdFiles& files = {});

// Eight texts, written as JSON in this order.
struct InterfaceInfo {
  std::string index;
  std::string name;
  std::string interface_type;
  std::string mac_address;
  std::string flags;
  std::string gateway;
  std::string ipv4;
  std::string ipv6;

  std::string to_json() const;
};

struct NetworkProbe {
  std::string public_address;  // connected to (nothing is sent) to learn the outbound address
  std::string sysfs_net = "/sys/class/net";
};
NetworkProbe default_network_probe();

std::optional<InterfaceInfo> find_default_interface(
    const NetworkProbe& probe = default_network_probe());
// The InterfaceInfo as JSON, or "{}" when there is no default interface.
std::string default_interface_json(const NetworkProbe& probe = default_network_probe());

inline constexpr std::uint16_t kFirstProbedPort = 7777;
inline constexpr std::uint16_t kLastProbedPort = 7788;
// The first port that a listening socket on 0.0.0.0 could take; nothing stays bound.
std::optional<std::uint16_t> first_available_port(std::uint16_t first = kFirstProbedPort,
                                                  std::uint16_t last = kLastProbedPort);

}  // namespace orvalis
