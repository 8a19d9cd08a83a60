// The websocket relay with real peers: python3-websockets upstream servers and clients, and
// Beast's own client where a test needs control over frames.
#include "support/harness.hpp"
#include "support/tls_proxy.hpp"
#include "support/tls_test_pki.hpp"
#include "support/ws_peers.hpp"

#include <kestrine/certificate_authority.hpp>
#include <kestrine/server.hpp>

#include "upgrade.hpp"
#include "websocket_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using kestrine::MessageDirection;
using kestrine::WsMessage;
using nlohmann::json;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MiB = std::size_t(1) << 20;

// The line the application prints for a message; messages of many kilobytes are summed up by
// kind and size.
std::string line_of(const WsMessage& m) {
  if (m.payload.size() <= 4096) return kestrine::debug_text(m);
  std::string kind = kestrine::debug_text(WsMessage{m.kind, {}, {}, {}});
  return kind.substr(0, kind.find('(')) + "(" + std::to_string(m.payload.size()) + " bytes)";
}

// The debug form of bytes: their values in brackets.
std::string bytes(std::string_view s) {
  std::string out = "[";
  for (unsigned char c : s) out += (out.size() > 1 ? ", " : "") + std::to_string(c);
  return out + "]";
}

// Records one line per message and direction; can drop messages or hold them until released.
class WsHooks : public kestrine::test::TunnelHooks {
 public:
  using Rule = std::function<bool(const MessageDirection&, const WsMessage&)>;
  Rule drop;
  Rule hold;
  std::atomic<bool> released{false};

  asio::awaitable<std::optional<WsMessage>> inspect_websocket_message(MessageDirection d,
                                                                      WsMessage m) override {
    {
      std::lock_guard l(m_);
      (d.kind == MessageDirection::Kind::ClientToServer ? to_server_ : to_client_)
          .push_back(line_of(m));
      directions_.push_back(d);
      cv_.notify_all();
    }
    if (hold && hold(d, m)) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!released) {
        t.expires_after(10ms);
        co_await t.async_wait(nothrow);
      }
    }
    if (drop && drop(d, m)) co_return std::nullopt;
    co_return m;
  }

  // The lines of one direction once there are `n` of them (what there is after 20 s).
  std::vector<std::string> lines(MessageDirection::Kind k, std::size_t n) {
    std::unique_lock l(m_);
    auto& v = k == MessageDirection::Kind::ClientToServer ? to_server_ : to_client_;
    cv_.wait_for(l, 20s, [&] { return v.size() >= n; });
    return v;
  }
  std::vector<MessageDirection> directions() {
    std::lock_guard l(m_);
    return directions_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> to_server_, to_client_;
  std::vector<MessageDirection> directions_;
};

constexpr auto C2S = MessageDirection::Kind::ClientToServer;
constexpr auto S2C = MessageDirection::Kind::ServerToClient;
using Lines = std::vector<std::string>;

// Beast's client, run on the test's runtime; every step gives up after 30 s.
class BeastClient {
  template <class F>
  typename std::invoke_result_t<F>::value_type run(F f);

 public:
  struct Got {
    boost::system::error_code ec;
    std::string data;
    bool text = false;
  };

  // Connects to the proxy and upgrades with `target` (an absolute http URI) as request target.
  // A receive buffer size, when given, keeps the kernel from taking much on our behalf.
  BeastClient(test::Runtime& rt, unsigned short proxy_port, const std::string& target,
              int receive_buffer = 0, std::function<void(ws::request_type&)> decorate = nullptr)
      : strand_(asio::make_strand(rt.executor())), ws_(strand_) {
    run([&, this]() -> asio::awaitable<void> {
      if (decorate) ws_.set_option(ws::stream_base::decorator(decorate));
      ws_.next_layer().open(tcp::v4());
      if (receive_buffer)
        ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
      co_await ws_.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), proxy_port},
                                              asio::use_awaitable);
      ws_.read_message_max(0);
      ws_.auto_fragment(false);
      ws_.control_callback([this](ws::frame_type k, beast::string_view payload) {
        std::lock_guard l(m_);
        std::string what = k == ws::frame_type::ping   ? "ping "
                           : k == ws::frame_type::pong ? "pong "
                                                       : "close ";
        controls_.push_back(what + std::string(payload));
      });
      auto host = target.substr(target.find("//") + 2);
      host = host.substr(0, host.find('/'));
      co_await ws_.async_handshake(host, target, asio::use_awaitable);
    });
  }

  boost::system::error_code write(const std::string& data, bool text = true) {
    return run([&, this]() -> asio::awaitable<boost::system::error_code> {
      ws_.text(text);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
      co_return ec;
    });
  }
  void ping(const std::string& payload) {
    run([&, this]() -> asio::awaitable<void> {
      co_await ws_.async_ping(ws::ping_data(payload.data(), payload.size()), asio::use_awaitable);
    });
  }
  Got read() {
    return run([this]() -> asio::awaitable<Got> {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws_.async_read(b, nothrow);
      co_return Got{ec, beast::buffers_to_string(b.data()), ws_.got_text()};
    });
  }
  // Our close, and waits for the answer and the end of the connection.
  void close(std::uint16_t code, const std::string& reason) {
    run([&, this]() -> asio::awaitable<void> {
      co_await ws_.async_close(ws::close_reason(static_cast<ws::close_code>(code), reason),
                               nothrow);
    });
  }
  ws::close_reason reason() {
    return run([this]() -> asio::awaitable<ws::close_reason> { co_return ws_.reason(); });
  }
  tcp::endpoint local_endpoint() { return ws_.next_layer().local_endpoint(); }
  std::vector<std::string> controls() {
    std::lock_guard l(m_);
    return controls_;
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  ws::stream<tcp::socket> ws_;
  std::mutex m_;
  std::vector<std::string> controls_;
};

template <class F>
typename std::invoke_result_t<F>::value_type BeastClient::run(F f) {
  auto done = asio::co_spawn(strand_, std::move(f), asio::use_future);
  if (done.wait_for(30s) != std::future_status::ready) {
    asio::post(strand_, [this] {
      boost::system::error_code ec;
      ws_.next_layer().close(ec);
    });
    done.wait();
    throw std::runtime_error("websocket client step timed out");
  }
  return done.get();
}

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(__GLIBC__)
    // As the program sets it at start: large buffers get mappings of their own, which go back to
    // the system once freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    rt = new test::Runtime(4);
    pki = new test::TestPki(test::make_test_pki({"ws.test", "127.0.0.1"}));
    tls = new test::Origin::Tls{test::write_temp_file("ws-leaf.pem", pki->leaf_pem),
                                test::write_temp_file("ws-leaf.key", pki->leaf_key_pem)};
    ca_file = new std::string(test::write_temp_file("ws-ca.pem", pki->ca_pem));
  }
  static void TearDownTestSuite() {
    delete ca_file;
    delete tls;
    delete pki;
    delete rt;
  }

  void SetUp() override {
    hooks = std::make_shared<WsHooks>();
    proxy = std::make_unique<test::Proxy>(*rt, hooks, options(true));
  }
  void TearDown() override { proxy.reset(); }

  static kestrine::HttpClientOptions options(bool with_test_root) {
    kestrine::HttpClientOptions o;
    if (with_test_root) o.trust_anchors.add_pem(pki->ca_pem);
    return o;
  }

  std::unique_ptr<BeastClient> connect(test::WsUpstream& up, const std::string& path,
                                       int receive_buffer = 0) {
    return std::make_unique<BeastClient>(*rt, proxy->port(), "http://" + up.authority() + path,
                                         receive_buffer);
  }

  static inline test::Runtime* rt = nullptr;
  static inline test::TestPki* pki = nullptr;
  static inline test::Origin::Tls* tls = nullptr;
  static inline std::string* ca_file = nullptr;
  std::shared_ptr<WsHooks> hooks;
  std::unique_ptr<test::Proxy> proxy;
};

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::size_t b = 0;
  for (std::size_t e; (e = out.find('\n', b)) != std::string::npos; b = e + 1)
    v.push_back(out.substr(b, e - b));
  return v;
}

std::string upgrade_request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(Relay, PythonClientEchoesTextAndBinaryPingsAndClosesThroughTheListener) {
  test::WsUpstream up;
  // Python's client offers compression; the relay must not pass that offer on.
  auto r =
      test::ws_client({"ws://" + up.authority() + "/echo", "--proxy", std::to_string(proxy->port()),
                       "text:hello", "binary:00ff10", "ping:hi", "close"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out),
            (Lines{"recv text hello", "recv binary 00ff10", "pong hi", "closed 1000 "}));
  EXPECT_EQ(up.wait_event("closed"), "closed 1000 ");
  EXPECT_EQ(hooks->lines(C2S, 4), (Lines{R"(Text("hello"))", "Binary([0, 255, 16])",
                                         "Ping([104, 105])", R"(Close(1000, ""))"}));
  EXPECT_EQ(hooks->lines(S2C, 4), (Lines{R"(Text("hello"))", "Binary([0, 255, 16])",
                                         "Pong([104, 105])", R"(Close(1000, ""))"}));
}

TEST_F(Relay, EachDirectionNamesTheClientAndTheUpstreamUri) {
  test::WsUpstream up;
  auto c = connect(up, "/echo?room=1");
  c->write("x");
  EXPECT_EQ(c->read().data, "x");
  auto dirs = hooks->directions();
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& d : dirs) {
    EXPECT_EQ(d.client, c->local_endpoint());
    EXPECT_EQ(d.upstream_uri, "ws://" + up.authority() + "/echo?room=1");
  }
  EXPECT_EQ(dirs[0].kind, C2S);
  EXPECT_EQ(dirs[1].kind, S2C);
}

TEST_F(Relay, AQueryWithoutAPathOpensTheRootPathUpstream) {
  test::WsUpstream up;
  test::RawClient c(proxy->port());
  c.send(upgrade_request("http://" + up.authority() + "?room=1", up.authority()));
  EXPECT_EQ(test::status_of(c.read_response()), 101);
  EXPECT_EQ(up.wait_event("open"), "open /");
}

TEST_F(Relay, HandshakeCarriesTheClientsKeyAndHeadersButNoExtensionOffer) {
  test::WsUpstream up;
  std::string key;
  // Beast's client sends Upgrade before Connection and the key before the version.
  BeastClient c(*rt, proxy->port(), "http://" + up.authority() + "/headers", 0,
                [&](ws::request_type& req) {
                  key = req[boost::beast::http::field::sec_websocket_key];
                  req.set("X-mIxEd-Case", "a");
                  req.set("Origin", "http://app.test");
                  req.set("Cookie", "s=1");
                  req.set("Sec-WebSocket-Extensions", "permessage-deflate");
                  req.set("Sec-WebSocket-Protocol", "chat");
                });
  auto seen = json::parse(c.read().data);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : seen) fields.emplace_back(f[0], f[1]);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"Host", up.authority()},
                        {"Connection", "upgrade"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", key},
                        {"X-mIxEd-Case", "a"},
                        {"Origin", "http://app.test"},
                        {"Cookie", "s=1"},
                        {"Sec-WebSocket-Protocol", "chat"},
                    }));
}

// Reads from `fd` until `done` says the bytes are complete, for at most 20 s.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buf[65536];
  while (!done(got)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(Relay, BytesThatFollowEitherHandshakeAtOnceAreNotLost) {
  test::WsUpstream up;
  {
    // The client sends its first frame in the same segment as its upgrade request.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string frame = "\x81\x88" + std::string(4, '\0') + "early-up";  // masked with zeros
    std::string bytes =
        upgrade_request("http://" + up.authority() + "/echo", up.authority()) + frame;
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    std::string echo =
        "\x81\x08"
        "early-up";
    auto got = read_until(fd, [&](const std::string& s) {
      auto end = s.find("\r\n\r\n");
      return end != std::string::npos && s.size() >= end + 4 + echo.size();
    });
    close(fd);
    ASSERT_EQ(test::status_of(got), 101) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), echo);
  }
  {
    // An upstream that sends a frame in the same segment as its 101.
    tcp::acceptor acceptor(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
    auto served = asio::co_spawn(
        rt->io(),
        [&]() -> asio::awaitable<void> {
          auto s = co_await acceptor.async_accept(asio::use_awaitable);
          std::string request;
          co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                          asio::use_awaitable);
          auto at = request.find("Sec-WebSocket-Key: ") + 19;
          auto key = request.substr(at, request.find("\r\n", at) - at);
          std::string answer =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              kestrine::detail::websocket_accept_key(key) + "\r\n\r\n\x81\x0a" + "early-down";
          co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
          char byte;
          co_await s.async_read_some(asio::buffer(&byte, 1), nothrow);
        },
        asio::use_future);
    BeastClient c(*rt, proxy->port(),
                  "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    EXPECT_EQ(c.read().data, "early-down");
    c.close(1000, "");
    served.wait_for(20s);
  }
}

TEST_F(Relay, UnusableUpstreamClosesTheClientAfterItsUpgradeWithoutACloseMessage) {
  test::WsUpstream plain;
  test::WsUpstream secure(*tls);
  unsigned short closed_port;
  {
    tcp::acceptor a(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto untrusting = std::make_unique<test::Proxy>(*rt, hooks, options(false));
  struct Case {
    std::string what;
    unsigned short proxy_port;
    std::string request;
  };
  const std::string nowhere = "127.0.0.1:" + std::to_string(closed_port);
  const std::vector<Case> cases = {
      {"unreachable", proxy->port(), upgrade_request("http://" + nowhere + "/", nowhere)},
      {"404 answer", proxy->port(),
       upgrade_request("http://" + plain.authority() + "/missing", plain.authority())},
      {"untrusted certificate", untrusting->port(),
       upgrade_request("https://" + secure.authority() + "/echo", secure.authority())},
      {"no Host header", proxy->port(),
       "GET http://" + plain.authority() +
           "/echo HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
  };
  for (const auto& c : cases) {
    test::RawClient client(c.proxy_port);
    client.send(c.request);
    std::string head = client.read_response();
    EXPECT_EQ(test::status_of(head), 101) << c.what;
    std::string rest = "unread";
    EXPECT_TRUE(client.wait_closed(&rest)) << c.what;
    EXPECT_EQ(rest, "") << c.what;
  }
  // The proxy goes on serving.
  auto c = connect(plain, "/echo");
  c->write("still here");
  EXPECT_EQ(c->read().data, "still here");
}

// A proxy with a CA, so that its CONNECT tunnels are intercepted, and an upstream client that
// finds "ws.test" on 127.0.0.1.
class InterceptingProxy {
 public:
  InterceptingProxy(test::Runtime& rt, std::shared_ptr<WsHooks> hooks,
                    kestrine::HttpClientOptions options,
                    std::shared_ptr<const kestrine::detail::WebsocketConnector> connector)
      : shutdown_(rt.executor()) {
    static const auto ca = kestrine::test::make_test_ca();
    ca_file_ = kestrine::test::write_temp_file("ws-proxy-ca.pem", ca.cert.pem());
    auto names = std::make_shared<kestrine::StaticResolver>();
    names->add("ws.test", asio::ip::make_address("127.0.0.1"));
    options.resolver = names;
    tcp::acceptor acceptor(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    kestrine::ProxyBuilder b;
    b.with_listener(std::move(acceptor))
        .with_client(kestrine::HttpClient::create(rt.executor(), std::move(options)))
        .with_ca(std::make_shared<kestrine::CertAuthority>(ca.key.pkcs8_der(), ca.cert.der()))
        .with_http_hooks(hooks)
        .with_message_hooks(hooks)
        .with_graceful_shutdown(shutdown_.signal());
    if (connector) b.with_websocket_connector(std::move(connector));
    done_ = asio::co_spawn(rt.io(), std::move(b).run(), asio::use_future);
  }
  ~InterceptingProxy() {
    shutdown_.trigger();
    done_.wait_for(10s);
  }
  unsigned short port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  test::ShutdownSwitch shutdown_;
  unsigned short port_ = 0;
  std::string ca_file_;
  std::future<std::optional<kestrine::ProxyError>> done_;
};

TEST_F(Relay, InsideAnInterceptedTunnelReachesAWssUpstreamTrustedByTheClientOrTheConnector) {
  test::WsUpstream up(*tls);
  struct Case {
    std::string what;
    bool client_trusts_root;
    bool connector;
  };
  for (const Case& c : {Case{"client's roots", true, false}, Case{"connector", false, true}}) {
    std::shared_ptr<kestrine::detail::WebsocketConnector> connector;
    if (c.connector) {
      kestrine::TrustAnchors anchors;
      anchors.add_pem(pki->ca_pem);
      connector = std::make_shared<kestrine::detail::WebsocketConnector>(anchors);
    }
    InterceptingProxy p(*rt, hooks, options(c.client_trusts_root), connector);
    auto r = test::ws_client({"wss://ws.test:" + std::to_string(up.port()) + "/echo", "--connect",
                              std::to_string(p.port()), "--cafile", p.ca_file(),
                              "text:through the tunnel", "binary:0001", "close"});
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(lines_of(r.out),
              (Lines{"recv text through the tunnel", "recv binary 0001", "closed 1000 "}))
        << c.what;
    EXPECT_EQ(up.wait_event("closed"), "closed 1000 ") << c.what;
  }
  EXPECT_EQ(hooks->interceptions, 2);
  auto dirs = hooks->directions();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front().upstream_uri, "wss://ws.test:" + std::to_string(up.port()) + "/echo");
}

TEST_F(Relay, PingsFromEitherSideReachTheOtherAndAreAnsweredByTheRelay) {
  test::WsUpstream up;
  // The upstream pings first and speaks once it has its pong.
  auto c = connect(up, "/ping");
  EXPECT_EQ(c->read().data, "pong-seen");
  c->ping("c-ping");
  c->write("after");
  EXPECT_EQ(c->read().data, "after");
  // One pong from the relay's endpoint, one from the upstream passed on.
  EXPECT_EQ(c->controls(), (Lines{"ping up-ping", "pong c-ping", "pong c-ping"}));
  EXPECT_EQ(hooks->lines(S2C, 4), (Lines{"Ping(" + bytes("up-ping") + ")", R"(Text("pong-seen"))",
                                         "Pong(" + bytes("c-ping") + ")", R"(Text("after"))"}));
  EXPECT_EQ(hooks->lines(C2S, 3), (Lines{"Pong(" + bytes("up-ping") + ")",
                                         "Ping(" + bytes("c-ping") + ")", R"(Text("after"))"}));
}

TEST_F(Relay, NormalCloseFromTheClientIsPassedOnAndAnsweredByBothEnds) {
  test::WsUpstream up;
  auto c = connect(up, "/echo");
  c->write("x");
  EXPECT_EQ(c->read().data, "x");
  c->close(1000, "done");
  EXPECT_EQ(c->reason().code, 1000);
  EXPECT_EQ(up.wait_event("closed"), "closed 1000 done");
  EXPECT_EQ(hooks->lines(C2S, 2), (Lines{R"(Text("x"))", R"(Close(1000, "done"))"}));
  EXPECT_EQ(hooks->lines(S2C, 2), (Lines{R"(Text("x"))", R"(Close(1000, "done"))"}));
}

TEST_F(Relay, TheUpstreamsEndReachesTheClientAsItsCloseOrOneWithoutStatus) {
  test::WsUpstream up;
  struct Case {
    std::string path;
    ws::close_code code;
    std::string reason;
    std::string upstream_event;  // the close the upstream received
  };
  const std::vector<Case> cases = {
      // Beast's answer to a close repeats its code only.
      {"/close", static_cast<ws::close_code>(4001), "server bye", "closed 4001 "},
      // The upstream drops its TCP connection without a closing handshake.
      {"/drop", ws::close_code::none, "", "closed none "},
  };
  for (const auto& k : cases) {
    auto c = connect(up, k.path);
    c->write("x");
    auto got = c->read();
    EXPECT_EQ(got.ec, ws::error::closed) << k.path;
    EXPECT_EQ(c->reason().code, k.code) << k.path;
    EXPECT_EQ(c->reason().reason.subview(), k.reason) << k.path;
    EXPECT_EQ(up.wait_event("closed"), k.upstream_event) << k.path;
  }
  // The close without status is the relay's own: only the upstream's close passed the hook.
  EXPECT_EQ(hooks->lines(S2C, 1), (Lines{R"(Close(4001, "server bye"))"}));
}

TEST_F(Relay, DroppedMessagesAreNotDeliveredAndTheConversationGoesOn) {
  test::WsUpstream up;
  hooks->drop = [](const MessageDirection& d, const WsMessage& m) {
    return (d.kind == C2S && m.payload == "drop-up") || (d.kind == S2C && m.payload == "drop-down");
  };
  struct Case {
    std::string dropped;
    std::string upstream_sees;  // the first message the upstream receives
  };
  for (const Case& k :
       {Case{"drop-up", "recv text keep"}, Case{"drop-down", "recv text drop-down"}}) {
    auto c = connect(up, "/echo");
    c->write(k.dropped);
    c->write("keep");
    EXPECT_EQ(c->read().data, "keep") << k.dropped;
    EXPECT_EQ(up.wait_event("recv"), k.upstream_sees) << k.dropped;
    c->close(1000, "");
    up.wait_event("closed");
  }
}

// The lines without the closes that the ends of each conversation exchange.
Lines without_closes(Lines v) {
  std::erase_if(v, [](const std::string& l) { return l.rfind("Close(", 0) == 0; });
  return v;
}

TEST_F(Relay, MessagesAndFramesOverTheLimitsCloseTheOtherSideWithoutStatus) {
  test::WsUpstream up;
  {
    // A single frame of exactly 16 MiB passes, both ways.
    auto c = connect(up, "/echo");
    c->write(std::string(16 * MiB, 'a'), false);
    EXPECT_EQ(up.wait_event("recv"), "recv binary 16777216");
    EXPECT_EQ(c->read().data.size(), 16 * MiB);
    c->close(1000, "");
    EXPECT_EQ(up.wait_event("closed"), "closed 1000 ");
  }
  {
    // One byte more in one frame: the upstream is told without a status code.
    auto c = connect(up, "/echo");
    c->write(std::string(16 * MiB + 1, 'a'), false);
    EXPECT_EQ(up.wait_event("closed"), "closed 1005 ");
  }
  {
    // 64 MiB in frames of 16 MiB passes.
    auto c = connect(up, "/frag?total=67108864&frame=16777216");
    c->write("go");
    auto got = c->read();
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.data.size(), 64 * MiB);
    c->close(1000, "");
    EXPECT_EQ(up.wait_event("closed"), "closed 1000 ");
  }
  {
    // 65 MiB in frames of 4 MiB: the client is told without a status code.
    auto c = connect(up, "/frag?total=68157440&frame=4194304");
    c->write("go");
    auto got = c->read();
    EXPECT_EQ(got.ec, ws::error::closed);
    EXPECT_EQ(c->reason().code, ws::close_code::none);
    up.wait_event("closed");
  }
  // Nothing over a limit reached the hook.
  EXPECT_EQ(without_closes(hooks->lines(C2S, 3)),
            (Lines{"Binary(16777216 bytes)", R"(Text("go"))", R"(Text("go"))"}));
  EXPECT_EQ(without_closes(hooks->lines(S2C, 2)),
            (Lines{"Binary(16777216 bytes)", "Binary(67108864 bytes)"}));
}

TEST_F(Relay, ASlowHookInOneDirectionDoesNotHoldTheOther) {
  test::WsUpstream up;
  hooks->hold = [](const MessageDirection& d, const WsMessage& m) {
    return d.kind == S2C && m.payload == "held";
  };
  auto c = connect(up, "/echo");
  c->write("held");
  EXPECT_EQ(up.wait_event("recv"), "recv text held");
  c->write("next");
  EXPECT_EQ(up.wait_event("recv"), "recv text next");
  hooks->released = true;
  EXPECT_EQ(c->read().data, "held");
  EXPECT_EQ(c->read().data, "next");
}

TEST_F(Relay, AClientThatStopsReadingDoesNotHoldItsOwnMessagesOrPings) {
  test::WsUpstream up;
  // The upstream sends messages of 8 MiB that the client never reads, more than the kernel
  // holds for it: the relay's first send to it stalls, and the relay's answer to the client's
  // ping has to queue behind it.
  // (Passed on, the ping would stall the upstream itself: it answers before it reads on.)
  hooks->drop = [](const MessageDirection&, const WsMessage& m) {
    return m.kind == WsMessage::Kind::Ping;
  };
  auto c = connect(up, "/flood", 16 * 1024);
  c->write("first");
  EXPECT_EQ(up.wait_event("recv"), "recv text first");
  hooks->lines(S2C, 1);
  c->ping("p");
  c->write("still flowing");
  EXPECT_EQ(up.wait_event("recv"), "recv text still flowing");
}

// A raw client socket upgraded through the proxy to `upstream` (its 101 read, nothing more);
// -1 when that fails. A small receive buffer keeps the kernel from reading much on its behalf.
int upgraded_socket(unsigned short proxy_port, const std::string& upstream,
                    const std::string& path = "/echo") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port);
  std::string req = upgrade_request("http://" + upstream + path, upstream);
  std::string head;
  char c;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()))
    while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) == 0) return fd;
  close(fd);
  return -1;
}

// Closes with a reset, as a client that gives up does.
void abort_socket(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Waits up to 15 s for the resident size to come back within `margin_kib` of `before`; returns
// what is still held above `before`.
long held_after(long before, long margin_kib) {
  long after = test::rss_now_kib() - before;
  for (int i = 0; i < 150 && after > margin_kib; ++i) {
    std::this_thread::sleep_for(100ms);
    after = test::rss_now_kib() - before;
  }
  return after;
}

// A raw client that upgrades through the proxy, then writes masked pings as fast as the proxy
// takes them, for `limit` or until `count` are written, and never reads. Returns how many.
long ping_flood(unsigned short proxy_port, const std::string& upstream, long count,
                std::chrono::milliseconds limit) {
  int fd = upgraded_socket(proxy_port, upstream);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  // Pings of one byte, "p", under the mask 1 2 3 4.
  const std::string frame = {'\x89', '\x81', 1, 2, 3, 4, static_cast<char>('p' ^ 1)};
  std::string batch;
  for (int i = 0; i < 1024; ++i) batch += frame;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  long sent_bytes = 0;
  const long want = count * static_cast<long>(frame.size());
  std::size_t offset = 0;
  while (sent_bytes < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(fd, batch.data() + offset, batch.size() - offset);
    if (n > 0) {
      sent_bytes += n;
      offset = (offset + static_cast<std::size_t>(n)) % batch.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  abort_socket(fd);
  return sent_bytes / static_cast<long>(frame.size());
}

TEST_F(Relay, APingFloodFromAClientThatNeverReadsIsBoundedAndItsMemoryReturns) {
  SKIP_MEMORY_FIGURES_UNDER_SANITIZERS();
  test::WsUpstream up;
  test::Proxy plain(*rt);  // hooks that record nothing
  ASSERT_EQ(test::ws_client({"ws://" + up.authority() + "/echo", "--proxy",
                             std::to_string(plain.port()), "text:warm"})
                .status,
            0);
  const long before = test::rss_now_kib();
  test::reset_peak_rss();
  const long pings = ping_flood(plain.port(), up.authority(), 1600000, 8s);
  ASSERT_GT(pings, 0);
  const long peak = test::rss_peak_kib() - before;
  // The relay stops reading the client once its answers and the pings it passes on queue up.
  EXPECT_LT(peak, 64 * 1024) << pings << " pings, peak growth " << peak << " KiB";
  const long after = held_after(before, 16 * 1024);
  EXPECT_LT(after, 16 * 1024) << "still held " << after << " KiB";
  std::printf("ping flood: %ld pings taken, peak +%ld KiB, after close +%ld KiB\n", pings, peak,
              after);
  // The relay serves on.
  auto r = test::ws_client(
      {"ws://" + up.authority() + "/echo", "--proxy", std::to_string(plain.port()), "text:after"});
  EXPECT_EQ(r.out, "recv text after\n") << r.err;
}

TEST_F(Relay, LargeMessagesOfEachLengthFormComeBackByteExact) {
  test::WsUpstream up;
  // The lengths around each form of a frame header, and messages of several frames up to the
  // largest accepted, each sent in frames of at most 16 MiB and echoed the same way.
  const std::vector<std::size_t> sizes = {0,     1,       125,          126,     65535,
                                          65536, 1 << 20, 16 * MiB + 1, 64 * MiB};
  std::vector<std::string> args = {"ws://" + up.authority() + "/echo?frame=16777216", "--proxy",
                                   std::to_string(proxy->port())};
  Lines expected;
  for (auto n : sizes) {
    args.push_back("blob:" + std::to_string(n) + ":16777216");
    expected.push_back("recv blob " + std::to_string(n) + " same");
  }
  auto r = test::ws_client(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), expected);
  EXPECT_EQ(hooks->lines(S2C, sizes.size())[sizes.size() - 1], "Binary(67108864 bytes)");
}

// Eight clients send a message of 60 MB each at once, in frames of 4 MiB, and read its echo.
// Each message is held once on each way through the relay; written, it is freed.
TEST_F(Relay, ParallelLargeMessagesAreHeldOnceAndTheirMemoryReturns) {
  SKIP_MEMORY_FIGURES_UNDER_SANITIZERS();
  test::WsUpstream up;
  // The eight messages and their echoes exceed the default budget of all messages in flight,
  // past which a message may be refused with 1013; this test is about each being held once.
  test::ServerOptions options;
  options.websocket.message_budget = std::size_t(2) << 30;
  // hooks that record nothing
  test::Proxy plain(*rt, nullptr, {}, asio::ip::make_address("127.0.0.1"), options);
  const std::string uri = "ws://" + up.authority() + "/echo?frame=4194304";
  const std::string port = std::to_string(plain.port());
  ASSERT_EQ(test::ws_client({uri, "--proxy", port, "text:warm"}).status, 0);
  const long before = test::rss_now_kib();
  test::reset_peak_rss();
  constexpr int clients = 8;
  constexpr long message = 60'000'000;
  auto r = test::ws_client({uri, "--proxy", port, "--parallel", std::to_string(clients),
                            "blob:" + std::to_string(message) + ":4194304"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), Lines(clients, "recv blob 60000000 same"));
  const long peak = test::rss_peak_kib() - before;
  // The eight messages held at once come to 458 MiB; copied once more for their writes, to as
  // much as 916 MiB. A quarter more than once leaves room for the buffers' growth.
  const long all_once = clients * message / 1024;
  EXPECT_LT(peak, all_once * 5 / 4) << "peak growth " << peak << " KiB";
  const long after = held_after(before, 32 * 1024);
  EXPECT_LT(after, 32 * 1024) << "still held " << after << " KiB";
  std::printf("%d parallel messages of %ld bytes: peak +%ld KiB, after close +%ld KiB\n", clients,
              message, peak, after);
}

// An upstream that completes its handshake and then reads nothing: the relay holds the message
// it is writing there and stops reading the client, whose writes stall once the sockets' buffers
// are full.
TEST_F(Relay, AnUpstreamThatDoesNotReadStopsTheReadingOfItsClient) {
  tcp::acceptor acceptor(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  std::optional<tcp::socket> upstream;
  auto answered = asio::co_spawn(
      rt->io(),
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        std::string request;
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::use_awaitable);
        auto at = request.find("Sec-WebSocket-Key: ") + 19;
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            kestrine::detail::websocket_accept_key(
                request.substr(at, request.find("\r\n", at) - at)) +
            "\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
        upstream.emplace(std::move(s));
      },
      asio::use_future);
  test::Proxy plain(*rt);
  const std::string authority = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  int fd = upgraded_socket(plain.port(), authority, "/");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  const long before = test::rss_now_kib();
  test::reset_peak_rss();
  // Binary messages of 1 MiB, masked with zeros, as fast as the proxy takes them, for 3 s.
  std::string frame = {'\x82', '\xff', 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  frame += std::string(MiB, 'b');
  fcntl(fd, F_SETFL, O_NONBLOCK);
  long taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = write(fd, frame.data() + taken % frame.size(), frame.size() - taken % frame.size());
    if (n > 0) {
      taken += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  const long peak = test::rss_peak_kib() - before;
  // What the kernel buffers on the way (up to 32 MiB for one socket here) and one message held.
  EXPECT_LT(taken, long(128 * MiB)) << "the proxy took " << taken << " bytes";
  EXPECT_LT(peak, 32 * 1024) << "peak growth " << peak << " KiB";
  std::printf("upstream not reading: %ld bytes taken from the client, peak +%ld KiB\n", taken,
              peak);
  abort_socket(fd);
}

// Clients that each announce a frame of 16 MiB (the largest accepted) and send 1 KiB of it.
TEST_F(Relay, AFrameCostsWhatArrivesNotWhatItsHeaderAnnounces) {
  SKIP_MEMORY_FIGURES_UNDER_SANITIZERS();
  test::WsUpstream up;
  test::Proxy plain(*rt);
  ASSERT_EQ(test::ws_client({"ws://" + up.authority() + "/echo", "--proxy",
                             std::to_string(plain.port()), "text:warm"})
                .status,
            0);
  const long before = test::rss_now_kib();
  test::reset_peak_rss();
  constexpr int clients = 32;
  // A binary frame of 16 MiB, masked with zeros, and its first KiB.
  std::string start = {'\x82', '\xff', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  start += std::string(1024, 'a');
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = upgraded_socket(plain.port(), up.authority());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < clients; ++i) ASSERT_TRUE(up.wait_event("open")) << i;
  // Time for the relay to read what was sent; nothing more is coming.
  std::this_thread::sleep_for(500ms);
  const long peak = test::rss_peak_kib() - before;
  // Prepared for in full, the frames would take 512 MiB.
  EXPECT_LT(peak, 64 * 1024) << "peak growth " << peak << " KiB";
  for (int fd : fds) abort_socket(fd);
  const long after = held_after(before, 16 * 1024);
  EXPECT_LT(after, 16 * 1024) << "still held " << after << " KiB";
}

// An executor that counts its live copies.
struct CountingExecutor {
  asio::io_context::executor_type inner;
  std::atomic<int>* live;
  CountingExecutor(asio::io_context::executor_type i, std::atomic<int>* l) : inner(i), live(l) {
    ++*live;
  }
  CountingExecutor(const CountingExecutor& o) noexcept : inner(o.inner), live(o.live) { ++*live; }
  CountingExecutor& operator=(const CountingExecutor&) noexcept = default;
  ~CountingExecutor() { --*live; }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return inner.context();
  }
  static constexpr asio::execution::blocking_t::never_t query(
      asio::execution::blocking_t) noexcept {
    return {};
  }
  template <class F>
  void execute(F f) const {
    asio::post(inner, std::move(f));
  }
  bool operator==(const CountingExecutor& o) const noexcept { return inner == o.inner; }
};

// The relay's task waits for its upgrade on a strand whose executor is shared by reference
// count: the wait must give back exactly the copies it took.
TEST(UpgradeWait, ReleasesTheWaitersExecutorOnce) {
  std::atomic<int> live{0};
  {
    asio::io_context io;
    auto up = std::make_shared<kestrine::detail::PendingUpgrade>(io.get_executor());
    asio::co_spawn(
        CountingExecutor(io.get_executor(), &live),
        [](std::shared_ptr<kestrine::detail::PendingUpgrade> u) -> asio::awaitable<void> {
          co_await u->wait();
        }(up),
        asio::detached);
    asio::post(io, [up] { up->complete(nullptr); });
    io.run();
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
