#include "commands.hpp"
#include "core/runtime.hpp"
#include "mdns_discovery.hpp"
#include "support/avahi_netns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::AvahiNetns;
using testing::wait_until;

// Bounds for what a real daemon does in well under a second; CI may be slow.
constexpr auto kBound = 30s;

const std::string kStopped =
    "Error while shutting down mDNS service: the mDNS responder has already shut down\n";

TEST(PairingAddress, FirstWithoutLowerCaseF) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> picked;
  };
  const Case cases[] = {
      {{"fe80::1c2:3ff:fe44:5566", "192.168.1.20"}, "192.168.1.20"},
      {{"192.168.1.20", "10.0.0.7"}, "192.168.1.20"},
      {{"2001:db8::7", "192.168.1.20"}, "2001:db8::7"},
      {{"fe80::1", "fd00::1", "::ffff:192.168.1.20"}, std::nullopt},
      {{"FE80::1"}, "FE80::1"},  // only the lower-case letter counts
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns::pick_device_address(c.addresses), c.picked);
}

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

bool finished(const mdns::DiscoveryRun& run) {
  return run.finished.wait_for(kBound) == std::future_status::ready;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = AvahiNetns::unavailable()) GTEST_SKIP() << why->c_str();
    avahi_ = std::make_unique<AvahiNetns>();
    window_ = std::make_shared<RecordingAppHandle>();
  }
  void TearDown() override {
    // Ends any run still browsing before the daemon goes.
    if (window_) window_->deliver("stop_mdns_service", "null");
    avahi_.reset();
  }

  mdns::DiscoveryRun start() {
    auto run = mdns::browse_pairing_devices(window_);
    if (!run) throw std::runtime_error("the run did not start");
    return *run;
  }
  bool listeners(std::size_t n) {
    return wait_until([&] { return window_->listener_count() == n; }, kBound);
  }
  std::string device(const std::string& port) {
    return std::string("[\"") + AvahiNetns::kAddress + "\",\"" + port + "\",\"" +
           AvahiNetns::kHostName + "\"]";
  }

  std::unique_ptr<AvahiNetns> avahi_;
  std::shared_ptr<RecordingAppHandle> window_;
};

TEST_F(Discovery, ReportsThePublishedDeviceOnceThenStops) {
  avahi_->publish_service("orvalis-pixel", 37519);
  ::testing::internal::CaptureStdout();
  auto run = start();
  ASSERT_TRUE(finished(run)) << "no device reported";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "mdns_device_found >> \nENDING DISCOVERY >> \n");
  // Its IPv6 address is link-local: the IPv4 one is reported.
  auto events = window_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "mdns_device_found");
  EXPECT_EQ(events[0].payload_json, device("37519"));

  // The stop listener outlives the run; its late shutdown fails once, harmlessly.
  EXPECT_EQ(window_->listener_count(), 1u);
  ::testing::internal::CaptureStderr();
  window_->deliver("stop_mdns_service", "null");
  window_->deliver("stop_mdns_service", "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kStopped);
  EXPECT_EQ(window_->listener_count(), 0u);
  EXPECT_EQ(window_->events().size(), 1u);
}

TEST_F(Discovery, PassesOverAnInstanceWhoseAddressesAllHaveF) {
  avahi_->publish_address("fonly.local", "fd00::1");
  avahi_->publish_service("only-f", 40001, "fonly.local");
  {
    // The responder does hand such an instance over, resolved.
    auto watcher = mdns::Responder::create();
    auto channel = watcher->browse(mdns::kPairingServiceType, mdns::kLocalDomain);
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      auto e = channel->receive_for(1s);
      seen = e && e->kind == mdns::BrowseEvent::Kind::ServiceResolved &&
             e->service.name == "only-f" &&
             e->service.addresses == std::vector<std::string>{"fd00::1"} &&
             e->service.host_name == "fonly.local";
    }
    ASSERT_TRUE(seen);
    watcher->shutdown();
  }
  auto run = start();
  // Publishing takes the daemon's probing time, long after the cached instance was resolved.
  avahi_->publish_service("reachable", 37519);
  ASSERT_TRUE(finished(run));
  auto events = window_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, device("37519"));
}

TEST_F(Discovery, StopBeforeAnyDeviceEndsTheRunWithoutEvent) {
  auto run = start();
  ASSERT_TRUE(listeners(1));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  window_->deliver("stop_mdns_service", "null");
  EXPECT_TRUE(finished(run));
  window_->deliver("stop_mdns_service", "null");  // no listener is left to hear it
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(window_->listener_count(), 0u);
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(Discovery, OneStopEndsEveryRun) {
  auto first = start();
  auto second = start();
  ASSERT_TRUE(listeners(2));
  // Each run has a responder thread of its own, and the stop ends it.
  EXPECT_TRUE(wait_until([] { return threads_named("mDNS_daemon") == 2; }, kBound));
  window_->deliver("stop_mdns_service", "null");
  EXPECT_TRUE(finished(first));
  EXPECT_TRUE(finished(second));
  EXPECT_EQ(threads_named("mDNS_daemon"), 0u);
  EXPECT_EQ(window_->listener_count(), 0u);
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(Discovery, DaemonGoingAwayEndsTheRunQuietly) {
  auto run = start();
  ASSERT_TRUE(listeners(1));
  avahi_->stop_daemon();
  EXPECT_TRUE(finished(run));
  EXPECT_TRUE(window_->events().empty());
  // The page's later stop still finds the run's listener and shuts its responder down.
  ::testing::internal::CaptureStderr();
  window_->deliver("stop_mdns_service", "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(window_->listener_count(), 0u);
}

TEST_F(Discovery, CommandRepliesNullAtOnce) {
  // APP_HANDLE is set once per process; this is its only setter in this program.
  APP_HANDLE.set(window_);
  Runtime runtime(2);
  CommandResult r =
      boost::asio::co_spawn(runtime.executor(), discover_network_devices(), boost::asio::use_future)
          .get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value_json, "null");
  EXPECT_TRUE(window_->events().empty());
  // The browse it started runs on until the page stops it.
  ASSERT_TRUE(listeners(1));
  window_->deliver("stop_mdns_service", "null");
  EXPECT_EQ(window_->listener_count(), 0u);
}

}  // namespace
}  // namespace orvalis
