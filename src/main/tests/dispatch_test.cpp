/*
 * Tests dispatch_command against fake windows. Unknown names must be rejected at once with a "not
 * found" reply. close_splashscreen must run later on the runtime, closing the splash window and
 * then showing "main". Missing or refusing windows must end the process. Each call carries a
 * PagePromise that fulfils a std::promise, so the test can wait for the reply with a timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "dispatch.hpp"

namespace {

using namespace std::chrono_literals;

// The shell's windows as close_splashscreen sees them.
struct FakeWindows : webshell::WindowManager {
  // Guards labels and requests, because exists, close and show are called from the runtime's
  // threads.
  std::mutex mutex;
  std::set<std::string, std::less<>> labels{"main", "splashscreen"};
  std::vector<std::string> requests;
  bool refuse = false;
  // Set by the test to hold the command inside close until it is released. This shows that
  // dispatch returns before the command runs.
  std::shared_future<void> hold;  // close waits for it when set

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return labels.contains(label);
  }
  bool close(std::string_view label) override {
    if (hold.valid()) hold.wait();
    std::lock_guard lock(mutex);
    requests.push_back("close " + std::string(label));
    // When refuse is set, close and show report failure, which the death test expects to stop the
    // process.
    return !refuse;
  }
  bool show(std::string_view label) override {
    std::lock_guard lock(mutex);
    requests.push_back("show " + std::string(label));
    return !refuse;
  }
};

struct Reply {
  bool ok;
  std::string text;
};

struct Call {
  std::promise<Reply> promise;
  std::future<Reply> future = promise.get_future();
  // The resolver captures this, so a Call must stay where it is until its reply has arrived.
  webshell::PagePromise resolver{[this](bool ok, std::string text) {
    promise.set_value({ok, std::move(text)});
  }};
};

void dispatch(const std::string& name, std::shared_ptr<FakeWindows> windows, Call& call) {
  // Every request carries "null" arguments and a handle to the fake's "main" window.
  orvalis::dispatch_command({name, "null", webshell::WindowHandle("main", windows), call.resolver});
}

TEST(Dispatch, NamesMustMatchExactly) {
  auto windows = std::make_shared<FakeWindows>();
  // Near misses must all fail: a different case, surrounding spaces, a trailing newline, an added
  // suffix, an empty name, and names close to real commands.
  for (std::string name :
       {"Start_proxy", "start_proxy ", " get_machine_id", "GET_MACHINE_ID", "close_splashscreen\n",
        "close", "find_available_port2", "", "discover_network_device", "stop_mdns_service"}) {
    Call call;
    dispatch(name, windows, call);
    // A zero-time wait being ready proves the rejection happened inside dispatch_command itself,
    // with no runtime involved.
    ASSERT_EQ(call.future.wait_for(0s), std::future_status::ready) << "rejected at once: " << name;
    Reply r = call.future.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "command " + name + " not found");
  }
  EXPECT_TRUE(windows->requests.empty());
}

TEST(Dispatch, CloseSplashscreenClosesThenShowsAndRepliesNull) {
  auto windows = std::make_shared<FakeWindows>();
  std::promise<void> release;
  windows->hold = release.get_future().share();
  Call call;
  dispatch("close_splashscreen", windows, call);
  // The dispatcher only starts the command; it runs on the runtime while we hold it here.
  EXPECT_EQ(call.future.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(call.future.wait_for(10s), std::future_status::ready);
  Reply r = call.future.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  // The order matters: the splash window is closed before main is shown.
  EXPECT_EQ(windows->requests, (std::vector<std::string>{"close splashscreen", "show main"}));
}

TEST(DispatchDeathTest, MissingOrRefusingWindowsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case dies in its own child, and its message must appear on that child's stderr.
  struct Case {
    std::set<std::string, std::less<>> labels;
    bool refuse;
    const char* message;
  } cases[] = {
      {{"main"}, false, "no window labeled 'splashscreen' found"},
      {{"splashscreen"}, false, "no window labeled 'main' found"},
      {{"main", "splashscreen"}, true, "failed to close the window labeled 'splashscreen'"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          auto windows = std::make_shared<FakeWindows>();
          windows->labels = c.labels;
          windows->refuse = c.refuse;
          Call call;
          dispatch("close_splashscreen", windows, call);
          call.future.wait_for(10s);
        },
        c.message);
  }
}

}  // namespace
