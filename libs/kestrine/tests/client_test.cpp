// The upstream client: TLS trust, schemes, the pool and connecting.
#include "support/harness.hpp"

#include <kestrine/upstream_client.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

class Client : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt = new test::Runtime(4);
    pki = new test::TestPki(test::make_test_pki({"origin.test"}));
    test::Origin::Tls tls{test::write_temp_file("leaf.pem", pki->leaf_pem),
                          test::write_temp_file("leaf.key", pki->leaf_key_pem)};
    https = new test::Origin(tls);
    http = new test::Origin();
  }
  static void TearDownTestSuite() {
    delete http;
    delete https;
    delete pki;
    delete rt;
  }

  static kestrine::HttpClientOptions options(bool with_test_root) {
    kestrine::HttpClientOptions o;
    if (with_test_root) o.trust_anchors.add_pem(pki->ca_pem);
    auto r = std::make_shared<kestrine::StaticResolver>();
    r->add("origin.test", asio::ip::make_address("127.0.0.1"));
    o.resolver = r;
    return o;
  }

  std::string https_url(const std::string& path) {
    return "https://origin.test:" + std::to_string(https->port()) + path;
  }

  static inline test::Runtime* rt = nullptr;
  static inline test::TestPki* pki = nullptr;
  static inline test::Origin* https = nullptr;
  static inline test::Origin* http = nullptr;
};

// curl would tunnel https URLs, so the absolute-form https request is sent by hand, as it
// reaches the client from an intercepted tunnel.
std::string fetch(unsigned short proxy_port, const std::string& url) {
  test::RawClient c(proxy_port);
  c.send("GET " + url + " HTTP/1.1\r\nHost: ignored\r\n\r\n");
  return c.read_response();
}

TEST_F(Client, HttpsOriginIsTrustedOnlyThroughTheGivenRoots) {
  test::Proxy trusting(*rt, nullptr, options(true));
  auto ok = fetch(trusting.port(), https_url("/echo?x=1"));
  ASSERT_EQ(test::status_of(ok), 200) << ok;
  auto body = json::parse(test::body_of(ok));
  EXPECT_EQ(body["target"], "/echo?x=1");
  bool host_ok = false;
  for (const auto& h : body["headers"])
    host_ok |= h[0] == "host" && h[1] == "origin.test:" + std::to_string(https->port());
  EXPECT_TRUE(host_ok) << body["headers"].dump();

  test::Proxy strict(*rt, nullptr, options(false));
  auto refused = fetch(strict.port(), https_url("/echo"));
  EXPECT_EQ(test::status_of(refused), 502) << refused;
  EXPECT_EQ(test::body_of(refused), "");
  EXPECT_EQ(strict.hooks().errors, 1);
  EXPECT_EQ(strict.hooks().responses, 0);
}

TEST_F(Client, TheCertificateMustNameTheHost) {
  auto o = options(true);
  std::static_pointer_cast<kestrine::StaticResolver>(o.resolver)
      ->add("other.test", asio::ip::make_address("127.0.0.1"));
  test::Proxy proxy(*rt, nullptr, std::move(o));
  auto r = fetch(proxy.port(), "https://other.test:" + std::to_string(https->port()) + "/");
  EXPECT_EQ(test::status_of(r), 502);
  // By address, with no name to check against the certificate's.
  r = fetch(proxy.port(), "https://127.0.0.1:" + std::to_string(https->port()) + "/");
  EXPECT_EQ(test::status_of(r), 502);
}

TEST_F(Client, RequestsWithoutAnHttpSchemeFailTheExchange) {
  auto hooks = std::make_shared<test::RecordingHooks>();
  hooks->on_request = [](kestrine::Request& r) -> std::optional<kestrine::RequestDecision> {
    if (r.uri.find("/ftp") != std::string::npos) r.uri = "ftp://127.0.0.1/x";
    if (r.uri.find("/origin-form") != std::string::npos) r.uri = "/origin-form";
    return std::nullopt;
  };
  test::Proxy proxy(*rt, hooks);
  for (std::string path : {"/ftp", "/origin-form"}) {
    auto r = test::curl(proxy.port(), {"-D", "-", http->url(path)});
    EXPECT_EQ(test::status_of(r.out), 502) << path;
  }
  EXPECT_EQ(hooks->errors, 2);
}

TEST_F(Client, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
  test::Proxy proxy(*rt);
  for (int i = 0; i < 3; ++i) {
    // /once answers without announcing the close, so its connection is pooled and then found
    // closed by the next request.
    auto r = test::curl(proxy.port(), {"-D", "-", http->url("/once")});
    EXPECT_EQ(test::status_of(r.out), 200) << i;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(proxy.hooks().errors, 0);
}

TEST_F(Client, IdleConnectionsCloseAfterTheIdleTimeout) {
  auto o = options(false);
  o.idle_timeout = 200ms;
  test::Proxy proxy(*rt, nullptr, std::move(o));
  auto r = test::curl(proxy.port(), {http->url("/echo")});
  ASSERT_EQ(r.status, 0);
  // The connection goes back to the pool just after the response went out.
  for (int i = 0; i < 100 && proxy.client()->idle_connections() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(proxy.client()->idle_connections(), 1u);
  for (int i = 0; i < 100 && proxy.client()->idle_connections() != 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(proxy.client()->idle_connections(), 0u);
}

TEST_F(Client, TheIdlePoolIsCappedPerOriginAndInAll) {
  auto o = options(false);
  o.max_idle_per_origin = 3;
  o.max_idle_total = 5;
  test::Proxy proxy(*rt, nullptr, std::move(o));
  test::Origin other;
  // Connections go back to the pool just after their responses went out, so a count is read
  // once it has had time to settle; a pool over its cap would never settle at the cap's value.
  auto idle_settles_at = [&](size_t n) {
    for (int i = 0; i < 200 && proxy.client()->idle_connections() != n; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    return proxy.client()->idle_connections();
  };
  // Eight exchanges at once to each origin: eight upstream connections each, of which only the
  // caps' worth stay pooled.
  auto burst = [&](const test::Origin& origin) {
    std::vector<std::string> args = {"-Z", "--parallel-immediate", "--parallel-max", "8"};
    for (int i = 0; i < 8; ++i) args.push_back(origin.url("/slow?ms=300&i=" + std::to_string(i)));
    auto r = test::curl(proxy.port(), args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  burst(*http);
  EXPECT_EQ(idle_settles_at(3), 3u);
  burst(other);
  EXPECT_EQ(idle_settles_at(5), 5u);
  // The pooled ones still serve.
  EXPECT_EQ(test::curl(proxy.port(), {other.url("/echo")}).status, 0);
  EXPECT_EQ(idle_settles_at(5), 5u);
}

TEST_F(Client, TheOtherAddressFamilyIsTriedWhenTheFirstDoesNotConnect) {
  // An IPv6 listener on the origin's port whose accept queue is full: connecting to it hangs
  // without an answer, so only the IPv4 attempt started beside it can succeed.
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(http->port());
  ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "[::1] port taken";
  ASSERT_EQ(listen(v6, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(50ms);

  kestrine::HttpClientOptions o;
  auto r = std::make_shared<kestrine::StaticResolver>();
  r->add("dual.test", asio::ip::make_address("::1"));
  r->add("dual.test", asio::ip::make_address("127.0.0.1"));
  o.resolver = r;
  test::Proxy proxy(*rt, nullptr, std::move(o));
  auto res = test::curl(proxy.port(),
                        {"-D", "-", "http://dual.test:" + std::to_string(http->port()) + "/echo"});
  EXPECT_EQ(test::status_of(res.out), 200) << res.out << res.err;
  for (int f : fillers) close(f);
  close(v6);
}

}  // namespace
