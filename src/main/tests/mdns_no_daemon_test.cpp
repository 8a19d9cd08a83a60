// Without an avahi-daemon a discovery run ends quietly. A program of its own: libdbus reads
// the bus address once per process.
#include "commands.hpp"
#include "mdns_discovery.hpp"
#include "platform_process.hpp"
#include "support/avahi_netns.hpp"
#include "support/run_command.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace orvalis {
namespace {

TEST(DiscoveryWithoutDaemon, EndsQuietly) {
  namespace fs = std::filesystem;
  const std::string dir = "/tmp/orvalis-no-avahi-" + std::to_string(getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", testing::PrivateBus::address(dir).c_str(), 1);
  auto window = std::make_shared<RecordingAppHandle>();
  APP_HANDLE.set(window);

  auto expect_quiet_end = [&](const char* label) {
    SCOPED_TRACE(label);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(mdns::browse_pairing_devices(window).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Failed to create daemon: ", 0), 0u);
    EXPECT_EQ(window->listener_count(), 0u);
    EXPECT_TRUE(window->events().empty());
  };
  expect_quiet_end("no system bus");
  {
    // The command still replies null; the browse task it started just ends.
    ::testing::internal::CaptureStderr();
    CommandResult r = testing::run_command(discover_network_devices);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Failed to create daemon: ", 0), 0u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value_json, "null");
    EXPECT_EQ(window->listener_count(), 0u);
  }

  if (!find_in_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  {
    testing::PrivateBus bus(dir);
    expect_quiet_end("a bus without the daemon");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalis
