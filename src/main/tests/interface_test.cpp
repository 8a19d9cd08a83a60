/*
 * Tests the network listing read from a sysfs-like tree, and the default-interface probe. The
 * probe is run inside throwaway network namespaces so its routes and addresses are fully
 * controlled. The DefaultInterface fixture makes namespaces "a" and "b" and joins them with veth
 * pairs of fixed index and MAC. It waits until the links run, adds addresses and routes, and then
 * compares the probe's JSON text with an exact string, so field order counts. The command wrapper
 * is also checked to reply with that text wrapped as a JSON string.
 */
#include "commands.hpp"
#include "machine_facts.hpp"
#include "platform_netconfig.hpp"
#include "support/netns.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvalis {
namespace {

using Args = std::vector<std::string>;
using testing::TestNetns;
// ORVALIS_TEST_DIR comes from the build, and the fixtures hold fake sysfs net trees.
const std::string kFixtures = std::string(ORVALIS_TEST_DIR) + "/fixtures";

TEST(NetworkConfiguration, ListsHardwareAndPppLinksByType) {
  std::vector<std::pair<std::string, std::string>> got;
  // Only name and type are kept, and they are compared in the order the list gives them.
  for (const auto& e : network_configuration_list(kFixtures + "/sysfs_net"))
    got.emplace_back(e.name, e.type);
  // Virtual links (bridge, veth, loopback) and other framings (raw IP) are not in the list.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"eth0", "Ethernet"}, {"ppp0", "PPP"}, {"wext0", "IEEE80211"}, {"wlan0", "IEEE80211"}};
  EXPECT_EQ(got, want);
  // A missing directory gives an empty list, not an error.
  EXPECT_TRUE(network_configuration_list(kFixtures + "/no_such_dir").empty());
}

// Two fresh namespaces per case: the probe runs in "a", whose veth0 (index 7) leads to veth1
// in "b". The outbound lookup only consults routes; no packet is sent.
class DefaultInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reason comes back when namespaces cannot be made, for instance without privilege, and
    // the test is then skipped.
    if (auto why = TestNetns::unavailable()) GTEST_SKIP() << *why;
    fresh_namespaces();
  }

  void fresh_namespaces() {
    // Both are dropped first, so the old namespaces go away before new ones with the same names
    // are created.
    a_.reset();
    b_.reset();
    a_ = std::make_unique<TestNetns>("a");
    b_ = std::make_unique<TestNetns>("b");
    // Duplicate address detection is turned off for default and all before any link exists. New
    // links inherit this, so added IPv6 addresses are usable at once instead of staying tentative.
    a_->exec(
        {"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0"});
  }

  void add_link(const std::string& name, const std::string& index, const std::string& mac,
                const std::string& peer) {
    // The index and MAC are fixed so the expected JSON can spell them out. The peer end is placed
    // in namespace "b".
    a_->ip({"link", "add", name, "index", index, "address", mac, "type", "veth", "peer", "name",
            peer, "netns", b_->name()});
  }
  // Up at both ends, and waits for the operational state that sets IFF_RUNNING.
  void bring_up(const std::string& name, const std::string& peer) {
    // Both ends must be up before the veth reports carrier.
    b_->ip({"link", "set", peer, "up"});
    a_->ip({"link", "set", name, "up"});
    // Polls "ip -o link show" for up to 10 s until it reports "state UP".
    bool up = testing::wait_until(
        [&] {
          return testing::run_ok({"ip", "-n", a_->name(), "-o", "link", "show", name})
                     .find("state UP") != std::string::npos;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(up) << name << " did not come up";
  }
  void run_in_a(const std::vector<Args>& commands) {
    for (const auto& c : commands) a_->ip(c);
  }
  std::string probe(const std::string& sysfs_net = "/sys/class/net") {
    // The probe runs inside namespace "a". sysfs_net may point at a fixture tree, so the interface
    // type is read there while addresses and routes come from the live namespace.
    return a_->run_inside([sysfs_net] {
      NetworkProbe p = default_network_probe();
      p.sysfs_net = sysfs_net;
      return default_interface_json(p);
    });
  }

  std::unique_ptr<TestNetns> a_, b_;
};

// 02:00:00:00:00:07 up, broadcast, running, multicast, lower-up: IFF_* 0x1|0x2|0x40|0x1000|0x10000.
std::string veth0_json(const std::string& gateway, const std::string& ipv4, const std::string& ipv6,
                       const std::string& type = "Unknown") {
  // The flags field is decimal: 0x1+0x2+0x40+0x1000+0x10000 = 1+2+64+4096+65536 = 69699.
  return R"({"index":"7","name":"veth0","interface_type":")" + type +
         R"(","mac_address":"02:00:00:00:00:07","flags":"69699","gateway":")" + gateway +
         R"(","ipv4":")" + ipv4 + R"(","ipv6":")" + ipv6 + R"("})";
}

TEST_F(DefaultInterface, DescribesTheInterfaceCarryingTheOutboundRoute) {
  struct Case {
    const char* label;
    bool ipv6;
    std::vector<Args> setup;  // after veth0 is up
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"IPv4 only, behind a gateway",
       false,
       {{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"route", "add", "default", "via", "192.0.2.1"}},
       veth0_json("192.0.2.1", "192.0.2.2", "0.0.0.0")},
      {"with IPv6: first addresses, the preferred default route's gateway",
       true,
       {{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"addr", "add", "192.0.2.3/24", "dev", "veth0"},
        {"addr", "add", "2001:db8:7::2/64", "dev", "veth0", "nodad"},
        {"route", "add", "default", "via", "192.0.2.1", "metric", "200"},
        {"route", "add", "default", "via", "192.0.2.4", "metric", "50"},
        {"-6", "route", "add", "default", "via", "2001:db8:7::1"}},
       veth0_json("192.0.2.4", "192.0.2.2", "2001:db8:7::2")},
      {"IPv6 gateway when IPv4 has none",
       true,
       {{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"addr", "add", "2001:db8:7::2/64", "dev", "veth0", "nodad"},
        {"route", "add", "default", "dev", "veth0"},
        {"-6", "route", "add", "default", "via", "2001:db8:7::1"}},
       veth0_json("2001:db8:7::1", "192.0.2.2", "2001:db8:7::2")},
      {"on-link default route, no gateway",
       false,
       {{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"route", "add", "default", "dev", "veth0"}},
       veth0_json("(not set)", "192.0.2.2", "0.0.0.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fresh_namespaces();
    // A link listed first but not on the outbound route.
    add_link("side0", "5", "02:00:00:00:00:05", "side1");
    a_->ip({"addr", "add", "198.51.100.2/24", "dev", "side0"});
    add_link("veth0", "7", "02:00:00:00:00:07", "veth1");
    if (!c.ipv6) a_->exec({"sysctl", "-qw", "net.ipv6.conf.veth0.disable_ipv6=1"});
    bring_up("side0", "side1");
    bring_up("veth0", "veth1");
    run_in_a(c.setup);
    EXPECT_EQ(probe(), c.expected);
  }
}

TEST_F(DefaultInterface, TypeComesFromTheNetworkConfigurationByName) {
  add_link("veth0", "7", "02:00:00:00:00:07", "veth1");
  a_->exec({"sysctl", "-qw", "net.ipv6.conf.veth0.disable_ipv6=1"});
  bring_up("veth0", "veth1");
  run_in_a({{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
            {"route", "add", "default", "via", "192.0.2.1"}});
  // The fixture tree calls veth0 Ethernet, so only the type changes from "Unknown".
  EXPECT_EQ(probe(kFixtures + "/sysfs_wired_veth0"),
            veth0_json("192.0.2.1", "192.0.2.2", "0.0.0.0", "Ethernet"));
}

TEST_F(DefaultInterface, CommandRepliesWithTheTextAsAString) {
  add_link("veth0", "7", "02:00:00:00:00:07", "veth1");
  a_->exec({"sysctl", "-qw", "net.ipv6.conf.veth0.disable_ipv6=1"});
  bring_up("veth0", "veth1");
  run_in_a({{"addr", "add", "192.0.2.2/24", "dev", "veth0"},
            {"route", "add", "default", "via", "192.0.2.1"}});
  std::string reply =
      a_->run_inside([] { return testing::run_command(get_default_interface).value_json; });
  // value_json is a JSON string that holds the object text, so it is parsed and unwrapped before
  // comparing.
  EXPECT_EQ(nlohmann::json::parse(reply).get<std::string>(),
            veth0_json("192.0.2.1", "192.0.2.2", "0.0.0.0"));
}

TEST_F(DefaultInterface, NoNetworkGivesEmptyObject) {
  // Only loopback is up, so there is no outbound route. The probe gives "{}", and the command
  // gives that text as a JSON string.
  a_->ip({"link", "set", "lo", "up"});
  EXPECT_EQ(probe(), "{}");
  std::string reply =
      a_->run_inside([] { return testing::run_command(get_default_interface).value_json; });
  EXPECT_EQ(reply, R"("{}")");
}

}  // namespace
}  // namespace orvalis
