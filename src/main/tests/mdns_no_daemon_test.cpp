// Without an avahi-daemon a discovery run ends quietly. A program of its own: libdbus reads
// the bus address once per process.
#include "commands.hpp"
#include "mdns_discovery.hpp"
#include "platform_process.hpp"
#include "support/avahi_netns.hpp"
#include "support/run_command.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
    // The command still replies null; the browse task it started just ends, and hands back
    // every reference to the handle it took (one too many dropped frees the program's handle
    // under everything else that sends through it).
    const long held = window.use_count();
    for (int run = 0; run < 3; ++run) {
      ::testing::internal::CaptureStderr();
      CommandResult r = testing::run_command(discover_network_devices);
      // The browse task runs after the reply, holding its own copy until it ends.
      for (int i = 0; i < 500 && window.use_count() > held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.rfind("Failed to create daemon: ", 0), 0u) << err;
      // Checked first and fatal: with a reference lost, the next run frees the handle.
      ASSERT_EQ(window.use_count(), held) << "run " << run;
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.value_json, "null");
      EXPECT_EQ(window->listener_count(), 0u);
    }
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
