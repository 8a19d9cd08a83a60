// A client elsewhere on the network cannot have the proxy reach the computer it runs on. The
// suite runs in a private network namespace where 10.200.0.2, a second address on loopback,
// stands for that client (and for the computer's own address on the network).
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* lan = "10.200.0.2";

class SelfRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    for (auto argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          std::vector<std::string>{"ip", "addr", "add", std::string(lan) + "/32", "dev", "lo"}}) {
      auto r = test::run_process(argv);
      if (r.status != 0) {
        skip = "cannot set up loopback: " + r.err;
        return;
      }
    }
    rt = new test::Runtime(4);
    origin = new test::Origin(test::Origin::script("raw_origin.py"));  // on 127.0.0.1 only
    proxy = new test::Proxy(*rt, nullptr, {}, boost::asio::ip::make_address("0.0.0.0"));
  }
  static void TearDownTestSuite() {
    delete proxy;
    delete origin;
    delete rt;
  }
  void SetUp() override {
    if (skip.empty()) return;
    // A run that cannot make the network it needs must not pass as if it had tested it.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << skip;
    GTEST_SKIP() << skip;
  }

  // curl from `from` through the proxy at `via`; -D - prints the head before the body.
  static test::ProcessResult curl_from(const std::string& from, const std::string& via,
                                       std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "curl",        "-sS", "--max-time", "20",
        "--interface", from,  "-x",         "http://" + via + ":" + std::to_string(proxy->port()),
        "-D",          "-"};
    for (auto& a : args) argv.push_back(std::move(a));
    return test::run_process(argv);
  }
  static std::string origin_log() {
    auto r = test::curl(0, {"http://127.0.0.1:" + std::to_string(origin->port()) + "/log"});
    return r.out;
  }

  static inline std::string skip;
  static inline test::Runtime* rt = nullptr;
  static inline test::Origin* origin = nullptr;
  static inline test::Proxy* proxy = nullptr;
};

TEST_F(SelfRelay, RequestsToThisComputerFromTheNetworkAreRefused) {
  const std::string o = std::to_string(origin->port());
  const std::string p = std::to_string(proxy->port());
  const char* refused[] = {"127.0.0.1",          "127.1.2.3", "localhost", "[::1]",
                           "[::ffff:127.0.0.1]", "0.0.0.0",   "[::]"};
  for (const char* host : refused) {
    SCOPED_TRACE(host);
    auto r = curl_from(lan, lan, {std::string("http://") + host + ":" + o + "/secret"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::status_of(r.out), 403) << r.out;
    EXPECT_NE(r.out.find("text/plain"), std::string::npos) << r.out;
    EXPECT_FALSE(test::body_of(r.out).empty());
  }
  // The proxy's own port at its address on the network: not a way round.
  auto self = curl_from(lan, lan, {std::string("http://") + lan + ":" + p + "/"});
  EXPECT_EQ(test::status_of(self.out), 403) << self.out;
  // Another port at that address is not the proxy: tried (and here nothing listens).
  auto other = curl_from(lan, lan, {std::string("http://") + lan + ":1/"});
  EXPECT_EQ(test::status_of(other.out), 502) << other.out;
  EXPECT_EQ(origin_log().find("/secret"), std::string::npos);
}

TEST_F(SelfRelay, TunnelsAndWebsocketsToThisComputerFromTheNetworkAreRefused) {
  const std::string o = std::to_string(origin->port());
  // CONNECT: the 200 comes first; then the tunnel closes without reaching the origin.
  auto tunnel = curl_from(lan, lan, {"-p", "http://127.0.0.1:" + o + "/tunnelled"});
  EXPECT_NE(tunnel.status, 0) << tunnel.out;
  EXPECT_EQ(tunnel.out.find("tunnelled"), std::string::npos) << tunnel.out;

  test::RawClient ws(proxy->port(), std::chrono::milliseconds(5000), lan, lan);
  ws.send("GET http://localhost:" + o +
          "/ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto answer = ws.read_response();
  EXPECT_EQ(test::status_of(answer), 403) << answer;

  auto log = origin_log();
  EXPECT_EQ(log.find("/tunnelled"), std::string::npos) << log;
  EXPECT_EQ(log.find("/ws"), std::string::npos) << log;
}

TEST_F(SelfRelay, Http2StreamsToThisComputerFromTheNetworkAreRefused) {
  const std::string authority = "127.0.0.1:" + std::to_string(origin->port());
  nlohmann::json plan = nlohmann::json::array({
      {{"op", "requests"},
       {"streams", {{{"method", "GET"}, {"path", "/h2secret"}, {"authority", authority}}}}},
      {{"op", "tunnel"},
       {"authority", authority},
       {"send", "GET /h2tunnelled HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"}},
  });
  auto r = test::run_process({"env", std::string("H2_PEER_FROM=") + lan, "/usr/bin/python3",
                              std::string(ORVALIS_TEST_DIR) + "/support/h2_peer.py",
                              std::to_string(proxy->port()), plan.dump()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = nlohmann::json::parse(r.out);
  ASSERT_EQ(out.size(), 2u) << out;
  EXPECT_EQ(out[0][0]["status"], 403) << out;
  // The tunnel is answered, then ends without a byte from the origin.
  EXPECT_EQ(out[1]["received"].get<std::string>().find("HTTP/1.1"), std::string::npos) << out;
  auto log = origin_log();
  EXPECT_EQ(log.find("/h2secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("/h2tunnelled"), std::string::npos) << log;
}

TEST_F(SelfRelay, ClientsOnThisComputerKeepFullAccess) {
  const std::string o = std::to_string(origin->port());
  auto r = curl_from("127.0.0.1", "127.0.0.1", {"http://localhost:" + o + "/mine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::status_of(r.out), 200) << r.out;
  auto tunnel = curl_from("127.0.0.1", "127.0.0.1", {"-p", "http://127.0.0.1:" + o + "/through"});
  ASSERT_EQ(tunnel.status, 0) << tunnel.err;
  EXPECT_NE(tunnel.out.find("/through"), std::string::npos) << tunnel.out;
}

}  // namespace
