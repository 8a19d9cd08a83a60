// The run: binding, shutdown and the drain of listener connections.
#include "support/harness.hpp"

#include <kestrine/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Fixture adding a helper that starts a proxy run on an address the test chooses. test::Proxy, by
// contrast, always binds its own acceptor on port 0.
class Server : public test::OriginSuite {
 protected:
  // A run over the address form, with its shutdown switch.
  struct AddrRun {
    // Held through a pointer so the switch keeps its address when AddrRun is moved out of run_on;
    // the pending signal() coroutine refers to it.
    std::shared_ptr<test::ShutdownSwitch> shutdown;
    // Becomes ready when the run ends. An empty optional means the run shut down cleanly; a value
    // is the error that ended it.
    std::future<std::optional<kestrine::ProxyError>> done;
  };
  // Uses with_addr, so the library binds the address itself. The run is spawned on the runtime's
  // io_context, so the test can wait on the future without blocking the runtime threads.
  AddrRun run_on(asio::ip::tcp::endpoint addr) {
    AddrRun r;
    r.shutdown = std::make_shared<test::ShutdownSwitch>(rt->executor());
    // One recording hooks object serves as both the HTTP hooks and the message hooks.
    auto hooks = std::make_shared<test::RecordingHooks>();
    kestrine::ProxyBuilder b;
    b.with_addr(addr)
        .with_client(kestrine::HttpClient::create(rt->executor(), {}))
        .with_http_hooks(hooks)
        .with_message_hooks(hooks)
        .with_graceful_shutdown(r.shutdown->signal());
    // std::move(b).run() consumes the builder, and use_future carries the coroutine's result or
    // exception into the future.
    r.done = asio::co_spawn(rt->io(), std::move(b).run(), asio::use_future);
    return r;
  }

  // Binds port 0 and reads back the port the kernel chose. The acceptor closes on return, so the
  // port is only likely, not certain, to still be free when the run binds it.
  static unsigned short free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
};

// The acceptor `held` keeps the port bound while the run tries to bind the same endpoint. The run
// therefore has to end by itself, since no shutdown is ever triggered.
TEST_F(Server, BindingAHeldPortFailsAtOnceWithNetwork) {
  asio::ip::tcp::acceptor held(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto r = run_on(held.local_endpoint());
  // Five seconds bounds the wait; a run that bound successfully would never complete here.
  ASSERT_EQ(r.done.wait_for(5s), std::future_status::ready);
  auto err = r.done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), kestrine::ProxyError::Kind::Network);
  EXPECT_TRUE(err->debug().starts_with("Network(")) << err->debug();
}

TEST_F(Server, ShutdownWithNothingOpenCompletesAndFreesThePort) {
  auto port = free_port();
  asio::ip::tcp::endpoint addr(asio::ip::make_address("127.0.0.1"), port);
  auto r = run_on(addr);
  // Serving on the address form.
  auto ok = test::curl(port, {"-o", "/dev/null", "-w", "%{http_code}", origin->url("/echo")});
  // -o /dev/null discards the body and -w %{http_code} prints only the status code, so out is
  // exactly "200". Success also shows the run bound the address and is serving.
  EXPECT_EQ(ok.out, "200") << ok.err;
  // curl has exited, so no client connection is left for the drain to wait on.
  r.shutdown->trigger();
  ASSERT_EQ(r.done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(r.done.get());
  // A fresh acceptor binding the same address shows that the run closed its listener. Passing ec
  // reports a failure instead of throwing.
  asio::ip::tcp::acceptor again(rt->io());
  again.open(addr.protocol());
  // As a server binds (connections of the last run may linger in TIME_WAIT).
  again.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  again.bind(addr, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Two raw connections: one has finished a request and sits idle, the other has a request in flight
// when shutdown starts.
TEST_F(Server, DrainClosesIdleConnectionsAndFinishesBusyOnes) {
  test::Proxy proxy(*rt);
  test::RawClient idle(proxy.port());
  idle.send("GET " + origin->url("/echo") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(test::status_of(idle.read_response()), 200);

  test::RawClient busy(proxy.port());
  // The query asks the origin to take 400 ms, longer than the 100 ms sleep below, so shutdown
  // lands while this reply is still pending.
  busy.send("GET " + origin->url("/slow?ms=400") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the request is with the origin now
  proxy.trigger_shutdown();

  // The idle connection is closed at once. The busy one still receives its full response and is
  // closed only afterwards.
  EXPECT_TRUE(idle.wait_closed());
  auto resp = busy.read_response();
  EXPECT_EQ(test::status_of(resp), 200);
  EXPECT_EQ(test::body_of(resp), "slow done");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_EQ(proxy.wait_for(5000ms), std::future_status::ready);
  // The listener is gone, so connect fails and the RawClient constructor throws.
  EXPECT_THROW(test::RawClient late(proxy.port()), std::runtime_error);
}

// An open CONNECT tunnel does not hold up shutdown: the run completes, and the tunnel keeps
// carrying bytes to the origin.
TEST_F(Server, TunnelsAreNotDrained) {
  test::Proxy proxy(*rt);
  test::RawClient c(proxy.port());
  c.send("CONNECT 127.0.0.1:" + std::to_string(origin->port()) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(test::status_of(c.read_response()), 200);
  ASSERT_FALSE(proxy.stop());  // completes although the tunnel is open
  // The request goes through the tunnel straight to the origin, so its request line carries a path
  // rather than an absolute URL.
  c.send("GET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(test::status_of(c.read_response()), 200);
}

// Two single-thread runtimes act as the workers. The hook records which thread handles each
// request, keyed by the c= value in the URI.
TEST_F(Server, AConnectionStaysOnItsWorkerAndReusesOnlyThatWorkersUpstreams) {
  test::Runtime first(1), second(1);
  auto hooks = std::make_shared<test::RecordingHooks>();
  std::mutex m;
  std::map<std::string, std::set<std::thread::id>> threads;  // by client connection
  hooks->on_request = [&](kestrine::Request& r) -> std::optional<kestrine::RequestDecision> {
    std::lock_guard l(m);
    // Takes everything after "c=" in the absolute URI, which here is "a" or "c".
    threads[r.uri.substr(r.uri.find("c=") + 2)].insert(std::this_thread::get_id());
    return std::nullopt;
  };
  // Created here so the test can read the pool's idle count directly.
  auto client = kestrine::HttpClient::create(rt->executor(), {});
  test::ShutdownSwitch shutdown(rt->executor());
  asio::ip::tcp::acceptor acceptor(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  kestrine::ProxyBuilder b;
  // with_listener takes an acceptor that is already bound, so the port is known before the run
  // starts.
  b.with_listener(std::move(acceptor))
      .with_client(client)
      .with_workers({first.executor(), second.executor()})
      .with_http_hooks(hooks)
      .with_message_hooks(hooks)
      .with_graceful_shutdown(shutdown.signal());
  auto done = asio::co_spawn(rt->io(), std::move(b).run(), asio::use_future);

  // Requests alternate between two client connections, one on each worker. Each keeps to one
  // upstream connection of its own: one idle on the other worker is never handed over.
  std::map<std::string, std::set<std::string>> upstream_ports;
  {
    // Scoped so both client sockets are closed before the test waits on the run.
    test::RawClient a(port), c(port);
    // Captures the peer_port number from the echo body; each distinct value counts as a distinct
    // upstream connection.
    const std::regex peer_port("\"peer_port\": (\\d+)");
    for (int round = 0; round < 4; ++round) {
      for (auto [name, conn] : {std::pair{"a", &a}, std::pair{"c", &c}}) {
        conn->send("GET " + origin->url("/echo?c=") + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto resp = conn->read_response();
        ASSERT_EQ(test::status_of(resp), 200);
        std::smatch match;
        auto body = test::body_of(resp);
        ASSERT_TRUE(std::regex_search(body, match, peer_port)) << body;
        upstream_ports[name].insert(match[1]);
        // Its upstream connection is back in the pool before the next request.
        const std::size_t expected = (round == 0 && std::string(name) == "a") ? 1 : 2;
        // Polls up to 200 × 10 ms = 2 s for the upstream connection to return to the pool.
        for (int i = 0; i < 200 && client->idle_connections() != expected; ++i)
          std::this_thread::sleep_for(10ms);
        ASSERT_EQ(client->idle_connections(), expected);
      }
    }
    // Both client connections are idle at this point, so the drain closes both.
    shutdown.trigger();
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(c.wait_closed());
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  // Each connection ran on exactly one thread, and the two threads differ. Each connection used
  // exactly one upstream port, and the two ports differ.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads["a"].size(), 1u);
  EXPECT_EQ(threads["c"].size(), 1u);
  EXPECT_NE(*threads["a"].begin(), *threads["c"].begin());
  EXPECT_EQ(upstream_ports["a"].size(), 1u);
  EXPECT_EQ(upstream_ports["c"].size(), 1u);
  EXPECT_NE(*upstream_ports["a"].begin(), *upstream_ports["c"].begin());
}

}  // namespace
