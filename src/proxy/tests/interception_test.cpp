#include "proxy/interception.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace orvalis::proxy;
using kestrine::Request;

namespace {

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

Request connect_request(std::string target, std::vector<std::string> hosts) {
  Request r;
  r.method = "CONNECT";
  r.uri = std::move(target);
  for (auto& h : hosts) r.headers.append("Host", std::move(h));
  return r;
}

bool decide(bool safe_mode, const Request& connect) {
  CaptureState state(safe_mode);
  return run(decide_interception(state, {}, connect));
}

}  // namespace

TEST(DecideInterception, SafeModeOnInterceptsOnlyHostsNamingAnAnalyticsHost) {
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::string> hosts;
    bool intercepted;
  };
  const std::string unreadable_first = std::string("app-measurement.com\x01:443");
  const Case cases[] = {
      {"third Firebase host with port", "app-analytics-services-att.com:443",
       {"app-analytics-services-att.com:443"}, true},
      {"unrelated host", "example.org:443", {"example.org:443"}, false},
      {"upper-case listed host", "APP-MEASUREMENT.COM:443", {"APP-MEASUREMENT.COM:443"}, false},
      {"subdomain of the collection host", "www.google-analytics.com:443",
       {"www.google-analytics.com:443"}, true},
      {"app host", "analytics.google.com:443", {"analytics.google.com:443"}, true},
      {"first Adobe domain", "corp.sc.omtrdc.net:443", {"corp.sc.omtrdc.net:443"}, true},
      {"second Adobe domain", "metrics.2o7.net:443", {"metrics.2o7.net:443"}, true},
      {"a suffix of a listed host is not enough", "google.com:443", {"google.com:443"}, false},
      {"only the first Host header counts", "example.org:443",
       {"example.org:443", "app-measurement.com:443"}, false},
      {"the Host header wins over the target", "app-measurement.com:443", {"example.org:443"},
       false},
      {"tab counts as readable", "example.org:443", {"app-measurement.com\t"}, true},
      {"no Host: the target decides (listed)", "app-measurement.com:443", {}, true},
      {"no Host: the target decides (unrelated)", "example.org:443", {}, false},
      {"unreadable Host: the target decides", "example.org:443", {unreadable_first}, false},
      {"unreadable Host, listed target", "app-measurement.com:443", {"x\x80y"}, true},
      {"empty Host: the target decides", "app-measurement.com:443", {""}, true},
      {"absolute-form target without Host", "https://app-measurement.com:443/", {}, true},
      {"a listed name in the path of a target is not the host",
       "https://example.org/app-measurement.com", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(true, connect_request(c.target, c.hosts)), c.intercepted);
  }
}

TEST(DecideInterception, SafeModeOffInterceptsEveryTunnel) {
  EXPECT_TRUE(decide(false, connect_request("example.org:443", {"example.org:443"})));
  EXPECT_TRUE(decide(false, connect_request("example.org:443", {})));
  EXPECT_TRUE(decide(false, connect_request("", {std::string("\x7f")})));
}

TEST(DecideInterception, WaitsForTheCaptureLockAndReadsSafeModeUnderIt) {
  asio::io_context io;
  CaptureState state(true);
  const Request connect = connect_request("example.org:443", {"example.org:443"});
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await state.lock.lock()); },
                 asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(held.has_value());

  auto decision = asio::co_spawn(io, decide_interception(state, {}, connect), asio::use_future);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(decision.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The holder switches safe mode off before it lets go: the waiting tunnel sees the new value.
  state.safe_mode = false;
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(decision.get());
}
