// Serving connections: header-name case on the two kinds of stream, tunnel streams, hostile
// clients and bodies the hooks left unread.
#include "support/harness.hpp"

#include <kestrine/server.hpp>

#include "stream.hpp"
#include "tunnel_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Each test gets a fresh proxy in SetUp, and it is dropped in TearDown before the suite's shared
// origin and runtime.
class Connections : public test::OriginSuite {
 protected:
  void SetUp() override { proxy = std::make_unique<test::Proxy>(*rt); }
  void TearDown() override { proxy.reset(); }

  // The target is in absolute form, pointing at the origin, as a client of a forward proxy sends
  // it.
  std::string get(const std::string& path) {
    return "GET " + origin->url(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }

  // Serves one accepted loopback connection with serve_stream, as a tunnel would.
  struct Tunnel {
    std::unique_ptr<test::RawClient> client;
    std::future<boost::system::error_code> done;
  };
  // The acceptor binds loopback port 0, so the system picks a free port. The coroutine is spawned
  // before the client connects, and it accepts exactly one connection. `done` later yields the
  // error code with which serve_stream ended that connection.
  Tunnel open_tunnel(const std::string& scheme, const std::string& authority) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor->local_endpoint().port();
    Tunnel t;
    t.done = asio::co_spawn(rt->io(), serve_one(acceptor, proxy->context(), scheme, authority),
                            asio::use_future);
    t.client = std::make_unique<test::RawClient>(port);
    return t;
  }

  // The parameters are taken by value so that the coroutine frame holds its own copies across
  // suspensions. The caller's temporaries are gone by the time the accept completes.
  static asio::awaitable<boost::system::error_code> serve_one(
      std::shared_ptr<asio::ip::tcp::acceptor> acceptor, kestrine::ProxyContext ctx,
      std::string scheme, std::string authority) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    co_return co_await kestrine::detail::serve_stream(
        ctx, kestrine::detail::make_byte_stream(std::move(socket)), scheme, authority);
  }

  // This is rebuilt for every test, and open_tunnel borrows its context.
  std::unique_ptr<test::Proxy> proxy;
};

// This keeps only the header names, in the order header_lines returns them.
std::vector<std::string> names(const std::string& response) {
  std::vector<std::string> out;
  for (auto& [k, v] : test::header_lines(response)) out.push_back(k);
  return out;
}

TEST_F(Connections, ResponseNamesAreTitleCaseOnListenerAndLowerCaseInTunnels) {
  test::RawClient c(proxy->port());
  c.send(get("/headers"));
  auto listener = c.read_response();
  EXPECT_EQ(test::body_of(listener), "hi");
  auto n = names(listener);
  EXPECT_NE(std::find(n.begin(), n.end(), "Content-Type"), n.end()) << listener;
  EXPECT_NE(std::find(n.begin(), n.end(), "X-Mixed-Case"), n.end()) << listener;
  EXPECT_NE(std::find(n.begin(), n.end(), "Content-Length"), n.end()) << listener;

  // The tunnel's authority is the origin itself, so the origin-form target and the meaningless
  // Host below still reach it.
  auto t = open_tunnel("http", "127.0.0.1:" + std::to_string(origin->port()));
  t.client->send("GET /headers HTTP/1.1\r\nHost: whatever\r\n\r\n");
  auto tunnel = t.client->read_response();
  EXPECT_EQ(test::body_of(tunnel), "hi");
  n = names(tunnel);
  EXPECT_NE(std::find(n.begin(), n.end(), "content-type"), n.end()) << tunnel;
  EXPECT_NE(std::find(n.begin(), n.end(), "x-mixed-case"), n.end()) << tunnel;
  EXPECT_NE(std::find(n.begin(), n.end(), "content-length"), n.end()) << tunnel;
}

TEST_F(Connections, TunnelRequestsGetTheTunnelsUriAndBadTargetsAreAnswered400) {
  const std::string authority = "127.0.0.1:" + std::to_string(origin->port());
  auto t = open_tunnel("http", authority);
  t.client->send("GET /echo?q=1 HTTP/1.1\r\nHost: whatever\r\n\r\n");
  EXPECT_EQ(test::status_of(t.client->read_response()), 200);
  // An absolute-form target still goes to the tunnel's server.
  t.client->send("GET http://elsewhere.invalid/echo HTTP/1.1\r\nHost: whatever\r\n\r\n");
  EXPECT_EQ(test::status_of(t.client->read_response()), 200);
  // An authority-form target on a GET, and a CONNECT inside a tunnel, each get a 400 with an empty
  // body. The connection stays usable, as the request after the loop shows.
  for (std::string bad : {"GET host:443 HTTP/1.1\r\nHost: h\r\n\r\n",
                          "CONNECT host:443 HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    t.client->send(bad);
    auto r = t.client->read_response();
    EXPECT_EQ(test::status_of(r), 400) << bad;
    EXPECT_EQ(test::body_of(r), "");
  }
  t.client->send("GET /echo HTTP/1.1\r\nHost: whatever\r\n\r\n");
  EXPECT_EQ(test::status_of(t.client->read_response()), 200);
  auto uris = proxy->hooks().uris();
  // Three URIs are expected: the two requests before the loop and the one after it. The 400s never
  // reached the hook. The absolute-form request is recorded with the tunnel's authority, not
  // elsewhere.invalid.
  ASSERT_EQ(uris.size(), 3u);
  EXPECT_EQ(uris[0], "http://" + authority + "/echo?q=1");
  EXPECT_EQ(uris[1], "http://" + authority + "/echo");
  // Closing the write side ends serve_stream. A ready future holding an error code that tests
  // false means the connection ended without error.
  t.client->shutdown_write();
  ASSERT_EQ(t.done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(t.done.get());
}

TEST_F(Connections, HostileClientsEndOnlyTheirOwnConnection) {
  // This connection is served before and after the hostile ones, showing that they did not take
  // the listener down.
  test::RawClient steady(proxy->port());
  steady.send(get("/echo"));
  ASSERT_EQ(test::status_of(steady.read_response()), 200);

  {  // garbage
    test::RawClient c(proxy->port());
    // The length is given explicitly so that the string is not cut at its first zero byte.
    c.send(std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16));
    std::string rest;
    EXPECT_TRUE(c.wait_closed(&rest));
    EXPECT_EQ(test::status_of(rest), 400) << rest;
  }
  {  // a head over the read-buffer limit
    test::RawClient c(proxy->port());
    // The header value alone is 420 * 1024 = 430080 bytes.
    std::string big = "GET " + origin->url("/echo") +
                      " HTTP/1.1\r\nX-Big: " + std::string(420 * 1024, 'a') + "\r\n\r\n";
    // The proxy may close before the whole head is written, so a failed send is ignored. The
    // verdict comes from what was read before the close.
    try {
      c.send(big);
    } catch (const std::exception&) {
    }
    std::string rest;
    EXPECT_TRUE(c.wait_closed(&rest));
    EXPECT_EQ(test::status_of(rest), 431) << rest.substr(0, 100);
  }
  {  // reset in the middle of a request body
    test::RawClient c(proxy->port());
    c.send("POST " + origin->url("/count") +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'z'));
    // The pause lets the proxy start forwarding the body before the connection is reset, 99000
    // bytes short.
    std::this_thread::sleep_for(50ms);
    c.reset();
  }
  {  // a slow client: the head arrives a few bytes at a time
    test::RawClient c(proxy->port());
    auto req = get("/echo");
    // The head goes out in 7-byte pieces, 2 ms apart.
    for (std::size_t i = 0; i < req.size(); i += 7) {
      c.send(req.substr(i, 7));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(test::status_of(c.read_response()), 200);
  }
  // A head well past the first buffer size but under the limit is served (in lines short
  // enough for the origin).
  {
    test::RawClient c(proxy->port());
    std::string req = "GET " + origin->url("/count") + " HTTP/1.1\r\nHost: x\r\n";
    // That is 80 lines with values of 3800 bytes each, about 304000 bytes in all. This is below
    // the 430080-byte value that earned a 431 above.
    for (int i = 0; i < 80; ++i)
      req += "X-Big-" + std::to_string(i) + ": " + std::string(3800, 'a') + "\r\n";
    c.send(req + "\r\n");
    EXPECT_EQ(test::status_of(c.read_response()), 200);
  }
  steady.send(get("/echo"));
  EXPECT_EQ(test::status_of(steady.read_response()), 200);
}

TEST_F(Connections, AnUnreadRequestBodyDoesNotLeakIntoTheNextRequest) {
  auto hooks = std::make_shared<test::RecordingHooks>();
  // URIs without /skip get nullopt. Those with /skip are answered 204 at once, leaving their
  // Content-Length or chunked body in the connection unread.
  hooks->on_request = [](kestrine::Request& r) -> std::optional<kestrine::RequestDecision> {
    if (r.uri.find("/skip") == std::string::npos) return std::nullopt;
    kestrine::Response resp;
    resp.status = 204;
    return kestrine::Respond{std::move(resp)};  // the body is never read
  };
  test::Proxy p(*rt, hooks);
  test::RawClient c(p.port());
  // Body bytes that look like a request of their own.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  c.send("POST http://h/skip HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(test::status_of(c.read_response()), 204);
  // snprintf writes the chunk size in hex. The inner request is 35 bytes, giving "23\r\n",
  // followed by the terminating zero-size chunk.
  c.send("POST http://h/skip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", inner.size());
    return std::string(size) + inner + "\r\n0\r\n\r\n";
  }());
  EXPECT_EQ(test::status_of(c.read_response()), 204);
  c.send(get("/echo"));
  auto r = c.read_response();
  EXPECT_EQ(test::status_of(r), 200);
  // The echo reports the target it received, so this 200 belongs to the /echo request and not to
  // the bytes that were in the skipped bodies.
  EXPECT_NE(test::body_of(r).find("\"target\": \"/echo\""), std::string::npos);
  auto uris = hooks->uris();
  // Exactly the three requests sent are expected. A body parsed as a request would add a fourth,
  // with "smuggled" in its URI.
  EXPECT_EQ(uris.size(), 3u);
  for (const auto& u : uris) EXPECT_EQ(u.find("smuggled"), std::string::npos) << u;
}

TEST_F(Connections, AClientWaitingFor100ContinueGetsItOnceTheBodyIsWanted) {
  test::RawClient c(proxy->port());
  c.send("POST " + origin->url("/count") +
         " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // read_response is expected to return only the interim head, which the proxy sends before any
  // body byte has been written.
  auto interim = c.read_response();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.read_response();
  EXPECT_EQ(test::status_of(r), 200);
  EXPECT_NE(test::body_of(r).find("\"length\": 5"), std::string::npos) << r;
}

TEST_F(Connections, Http10ClientsGetHttp10Responses) {
  test::RawClient c(proxy->port());
  // The request uses HTTP/1.0 with no Host header, and the origin is asked to answer chunked.
  c.send("GET " + origin->url("/stream?n=5000&chunked=1") + " HTTP/1.0\r\n\r\n");
  std::string all;
  EXPECT_TRUE(c.wait_closed(&all));
  // The first 15 bytes are the whole status line. The body compares equal to 5000 bytes of 'x'
  // with no chunk framing, and it ends at the close.
  EXPECT_EQ(all.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(test::body_of(all), std::string(5000, 'x'));
}

}  // namespace
