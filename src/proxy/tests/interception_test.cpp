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

// --- Response hook ---------------------------------------------------------------------------

namespace {

using kestrine::Response;

// 12 × "screen_view" in a JSON object, brotli-compressed.
const std::string kPlainJson =
    R"({"events":["screen_view","screen_view","screen_view","screen_view","screen_view",)"
    R"("screen_view","screen_view","screen_view","screen_view","screen_view","screen_view",)"
    R"("screen_view"],"n":1})";
const unsigned char kBrotliJson[] = {
    0xa1, 0xc8, 0x05, 0x40, 0xe3, 0x38, 0x70, 0xf7, 0x5b, 0x5c, 0x04, 0x0a, 0xb6, 0xb7, 0x11,
    0x2a, 0x3d, 0x45, 0xbe, 0xf6, 0x3a, 0x66, 0xcb, 0xad, 0x4f, 0xea, 0xb0, 0x74, 0x81, 0x43,
    0x0e, 0x5c, 0xbf, 0x73, 0x80, 0x51, 0x64, 0x58, 0x0d, 0x40, 0xf9, 0xb0, 0x7c, 0xb2, 0x14,
    0x0d, 0xbb, 0x4f, 0xc2, 0x16, 0x0c};
const std::string kBrotli(reinterpret_cast<const char*>(kBrotliJson), sizeof kBrotliJson);

struct Delivered {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> body_error;
};

Delivered respond(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Response upstream;
  upstream.status = 200;
  for (auto& [n, v] : headers) upstream.headers.append(n, v);
  upstream.body = kestrine::Body::from_string(std::move(body));
  return run([&]() -> asio::awaitable<Delivered> {
    Response out = co_await handle_response({}, std::move(upstream));
    Delivered d;
    d.status = out.status;
    for (const auto& f : out.headers) d.headers.emplace_back(f.name, f.value);
    auto collected = co_await kestrine::collect_body(out.body);
    d.body = std::move(collected.data);
    d.body_error = std::move(collected.error);
    co_return d;
  }());
}

using Fields = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(HandleResponse, UndoesCodingsAndDropsTheHeadersThatNoLongerHold) {
  struct Case {
    const char* what;
    Fields headers;
    std::string body;
    Fields expect_headers;
    std::string expect_body;
  };
  const Case cases[] = {
      {"no coding: untouched",
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "plain",
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "plain"},
      {"brotli with a length",
       {{"Content-Type", "application/json"}, {"Content-Encoding", "br"},
        {"Content-Length", std::to_string(kBrotli.size())}},
       kBrotli,
       {{"Content-Type", "application/json"}},
       kPlainJson},
      {"identity only",
       {{"Content-Encoding", "identity"}, {"Content-Length", "4"}, {"X-Kept", "1"}},
       "same",
       {{"X-Kept", "1"}},
       "same"},
      {"gzip with length 0 keeps its coding header",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}},
       "",
       {{"Content-Encoding", "gzip"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = respond(c.headers, c.body);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.headers, c.expect_headers);
    EXPECT_EQ(d.body, c.expect_body);
    EXPECT_FALSE(d.body_error.has_value());
  }
}

TEST(HandleResponse, AnUnsupportedCodingBecomesA502WithNothingElse) {
  auto d = respond({{"Content-Encoding", "compress"}, {"Content-Length", "3"}, {"X-A", "b"}}, "abc");
  EXPECT_EQ(d.status, 502);
  EXPECT_TRUE(d.headers.empty());
  EXPECT_EQ(d.body, "");
}

TEST(HandleResponse, ACorruptCodedBodyFailsPartWay) {
  auto d = respond({{"Content-Encoding", "br"}}, kBrotli.substr(0, 20) + "garbage-garbage");
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(d.body_error.has_value());
}
