// Deadlines and budgets: clients and upstreams that stall, drip or never answer are let go, and
// what an upstream sends is checked before it is passed on. The deadlines are set short through
// the server's and the client's options.
#include "support/harness.hpp"
#include "support/tls_proxy.hpp"
#include "support/tls_test_pki.hpp"
#include "support/ws_peers.hpp"

#include <kestrine/certificate_authority.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

// An upstream that reads each request head, answers it with fixed bytes (possibly none, or a
// head without all of its body) and then keeps the connection open without a word more.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 256) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        {
          std::lock_guard l(m_);
          held_.push_back(c);
        }
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && recv(c, &byte, 1, 0) == 1)
          head.push_back(byte);
        if (!answer_.empty()) (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~ScriptedOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard l(m_);
      for (int c : held_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
};

// Reads what comes until the peer closes or `limit` passes; how long it took, and whether the
// peer closed.
struct Drained {
  std::string bytes;
  bool closed = false;
  Clock::duration took{};
};
Drained drain(int fd, Clock::duration limit) {
  Drained d;
  const auto start = Clock::now();
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      d.closed = true;
      break;
    }
    d.bytes.append(buf, static_cast<std::size_t>(n));
  }
  d.took = Clock::now() - start;
  return d;
}

// Sends `bytes` a few at a time, `gap` apart, until the peer closes or all went; when it closed.
std::optional<Clock::duration> drip(int fd, std::string_view bytes, Clock::duration gap) {
  const auto start = Clock::now();
  for (char c : bytes) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return Clock::now() - start;
    if (drain(fd, gap).closed) return Clock::now() - start;
  }
  return std::nullopt;
}

std::string get_request(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Deadlines : public test::OriginSuite {
 protected:
  static test::ServerOptions short_deadlines() {
    test::ServerOptions o;
    o.http1.header_timeout = 700ms;
    o.http1.idle_timeout = 1200ms;
    o.http1.tls_handshake_timeout = 700ms;
    o.http2.idle_timeout = 700ms;
    return o;
  }
};

// Each phase of a client connection ends at its own deadline; a client that keeps to them is
// served, however long its upstream takes.
TEST_F(Deadlines, EachPhaseOfAClientConnectionEndsAtItsDeadline) {
  test::Proxy proxy(*rt, nullptr, {}, asio::ip::make_address("127.0.0.1"), short_deadlines());
  const std::string request = get_request(origin->url("/headers"));
  struct Case {
    const char* what;
    std::function<void(test::RawClient&)> before;  // what the client does first
    double deadline;                               // seconds from then
  } cases[] = {
      {"a connection that sends nothing", [](test::RawClient&) {}, 0.7},
      {"half a request head", [&](test::RawClient& c) { c.send(request.substr(0, 20)); }, 0.7},
      {"half the HTTP/2 preface", [](test::RawClient& c) { c.send("PRI * HTTP/2.0\r\n"); }, 0.7},
      {"a keep-alive connection after its response",
       [&](test::RawClient& c) {
         c.send(request);
         ASSERT_EQ(test::status_of(c.read_response()), 200);
       },
       1.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RawClient client(proxy.port());
    c.before(client);
    auto d = drain(client.fd(), 10s);
    EXPECT_TRUE(d.closed);
    EXPECT_GT(seconds(d.took), c.deadline * 0.7);
    EXPECT_LT(seconds(d.took), c.deadline + 4);
  }

  // A head dripped a byte at a time is cut at the head's deadline although bytes keep coming.
  {
    test::RawClient client(proxy.port());
    auto closed = drip(client.fd(), request, 100ms);
    ASSERT_TRUE(closed);
    EXPECT_LT(seconds(*closed), 0.7 + 4);
  }

  // In time, the same client is served: a head over two writes, a second request after a pause
  // shorter than the idle time, and an upstream slower than every client deadline.
  test::RawClient client(proxy.port(), 10000ms);
  client.send(request.substr(0, 20));
  std::this_thread::sleep_for(300ms);
  client.send(request.substr(20));
  EXPECT_EQ(test::status_of(client.read_response()), 200);
  std::this_thread::sleep_for(600ms);
  client.send(get_request(origin->url("/slow?ms=2000")));
  auto slow = client.read_response();
  EXPECT_EQ(test::status_of(slow), 200);
  EXPECT_EQ(test::body_of(slow), "slow done");
}

// Frames of a raw HTTP/2 exchange, as (type, stream, payload).
struct H2Frame {
  int type;
  std::uint32_t stream;
  std::string payload;
};
std::vector<H2Frame> h2_frames(const std::string& bytes) {
  std::vector<H2Frame> out;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[at + i])); };
    const std::size_t length = (b(0) << 16) | (b(1) << 8) | b(2);
    if (at + 9 + length > bytes.size()) break;
    out.push_back({int(b(3)), ((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) | b(8),
                   bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return out;
}
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(s[at + i]);
  return v;
}
std::string h2_frame(int type, int flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(char(payload.size() >> shift));
  f.push_back(char(type));
  f.push_back(char(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(char(stream >> shift));
  return f + payload;
}
const std::string h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A client that opens more streams than it was allowed (its SETTINGS acknowledged) gets those
// past the limit refused one by one; the first hundred are answered, and the connection, idle
// once they are, ends with GOAWAY NO_ERROR at the HTTP/2 idle deadline, as one does whose only
// stream never finishes its head.
TEST_F(Deadlines, Http2StreamsPastTheLimitAreRefusedAndAnIdleConnectionEnds) {
  ScriptedOrigin silent("");
  kestrine::HttpClientOptions client;
  client.response_head_timeout = 1500ms;
  test::Proxy proxy(*rt, nullptr, std::move(client), asio::ip::make_address("127.0.0.1"),
                    short_deadlines());
  const std::string authority = "127.0.0.1:" + std::to_string(silent.port());
  // :method GET, :scheme http, :path /, :authority literal.
  const std::string block = std::string("\x82\x86\x84\x01", 4) + char(authority.size()) + authority;
  const std::uint32_t limit = kestrine::Http2Options{}.max_concurrent_streams;
  std::string out = h2_preface + h2_frame(4, 0, 0, "") + h2_frame(4, 1, 0, "");
  for (std::uint32_t i = 0; i < limit + 3; ++i) out += h2_frame(1, 0x5, 1 + 2 * i, block);
  test::RawClient c(proxy.port());
  c.send(out);
  auto d = drain(c.fd(), 15s);
  ASSERT_TRUE(d.closed);
  int refused = 0, answered = 0, goaways = 0;
  for (const auto& f : h2_frames(d.bytes)) {
    if (f.type == 3 && be32(f.payload, 0) == 7) ++refused;
    if (f.type == 1) ++answered;
    if (f.type == 7) {
      ++goaways;
      EXPECT_EQ(be32(f.payload, 4), 0u) << "GOAWAY with an error";
    }
    if (f.type == 4 && f.stream == 0 && f.payload.size() % 6 == 0)
      for (std::size_t at = 0; at < f.payload.size(); at += 6)
        if (f.payload[at + 1] == 3) {
          EXPECT_EQ(be32(f.payload, at + 2), limit);
        }
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(answered, int(limit));  // each with the 504 of its silent upstream
  EXPECT_EQ(goaways, 1);

  // A stream whose head never ends keeps no connection open.
  test::RawClient half(proxy.port());
  half.send(h2_preface + h2_frame(4, 0, 0, "") + h2_frame(1, 0x1, 1, block));
  auto h = drain(half.fd(), 10s);
  EXPECT_TRUE(h.closed);
  EXPECT_LT(seconds(h.took), 0.7 + 4);
}

// An upstream that accepts and says nothing gets 504 in time; one that stops in the middle of a
// body loses the client's connection at the body's deadline; a status code that is not one is
// a 502. Every request reaches the request hook (the hit is recorded) either way.
TEST_F(Deadlines, UpstreamsThatStallOrSendNoStatusAreAnsweredInTime) {
  kestrine::HttpClientOptions client;
  client.response_head_timeout = 800ms;
  client.body_stall_timeout = 800ms;
  test::Proxy proxy(*rt, nullptr, std::move(client));

  // Plain, and over TLS, where it never answers the client's hello.
  ScriptedOrigin silent("");
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    test::RawClient c(proxy.port(), 10000ms);
    const auto start = Clock::now();
    c.send(get_request(scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    auto r = c.read_response();
    EXPECT_EQ(test::status_of(r), 504);
    EXPECT_EQ(test::body_of(r), "The server did not answer in time.\n");
    EXPECT_LT(seconds(Clock::now() - start), 0.8 + 4);
  }

  // A small body goes through the proxy's buffer; most of a large one from socket to socket.
  for (std::size_t sent : {std::size_t(10), std::size_t(100000)}) {
    SCOPED_TRACE(sent);
    const std::string part(sent, 'b');
    ScriptedOrigin stalls("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sent * 10) +
                          "\r\n\r\n" + part);
    test::RawClient c(proxy.port(), 10000ms);
    c.send(get_request(stalls.url()));
    auto d = drain(c.fd(), 10s);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(test::status_of(d.bytes), 200);
    EXPECT_EQ(test::body_of(d.bytes), part);
    EXPECT_LT(seconds(d.took), 0.8 + 4);
  }

  for (const char* status : {"000", "099", "600", "999"}) {
    SCOPED_TRACE(status);
    ScriptedOrigin odd(std::string("HTTP/1.1 ") + status + " Odd\r\nContent-Length: 2\r\n\r\nhi");
    test::RawClient c(proxy.port());
    c.send(get_request(odd.url()));
    EXPECT_EQ(test::status_of(c.read_response()), 502);
  }
  EXPECT_EQ(proxy.hooks().requests.load(), 8);
  EXPECT_EQ(proxy.hooks().errors.load(), 6);
}

// The client's credentials for the proxy do not travel on to the origin; its other headers do.
TEST_F(Deadlines, ProxyAuthorizationIsNotForwarded) {
  auto raw = test::Origin::script("raw_origin.py");
  test::Proxy proxy(*rt);
  test::RawClient c(proxy.port());
  c.send("GET " + raw.url("/echo") +
         " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
         "Authorization: Bearer origin-token\r\n\r\n");
  auto r = c.read_response();
  ASSERT_EQ(test::status_of(r), 200);
  const std::string body = test::body_of(r);
  EXPECT_EQ(body.find("dXNlcjpwYXNz"), std::string::npos) << body;
  EXPECT_EQ(body.find("Proxy-Authorization"), std::string::npos) << body;
  EXPECT_NE(body.find("Bearer origin-token"), std::string::npos) << body;
}

// An upstream leaf that names the host only in its common name is refused, as the phone's own
// TLS stack would; the same leaf with a subjectAltName is accepted.
TEST_F(Deadlines, AnUpstreamLeafMustNameTheHostInASubjectAltName) {
  for (bool san : {true, false}) {
    SCOPED_TRACE(san ? "subjectAltName" : "common name only");
    auto pki = test::make_test_pki({"cn.test"}, san);
    test::Origin tls(test::Origin::Tls{test::write_temp_file("cn-cert.pem", pki.leaf_pem),
                                       test::write_temp_file("cn-key.pem", pki.leaf_key_pem)});
    kestrine::HttpClientOptions client;
    client.trust_anchors.add_pem(pki.ca_pem);
    auto names = std::make_shared<kestrine::StaticResolver>();
    names->add("cn.test", asio::ip::make_address("127.0.0.1"));
    client.resolver = names;
    test::Proxy proxy(*rt, nullptr, std::move(client));
    test::RawClient c(proxy.port());
    c.send(get_request("https://cn.test:" + std::to_string(tls.port()) + "/headers"));
    EXPECT_EQ(test::status_of(c.read_response()), san ? 200 : 502);
  }
}

// ClientHello bytes for `host`, made by an OpenSSL client with nobody to answer it.
std::string client_hello(const char* host) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL* ssl = SSL_new(ctx.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, host);
  SSL_connect(ssl);
  char* data;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  return hello;
}

// An intercepted tunnel whose TLS handshake stops half-way is closed at the handshake deadline:
// half a ClientHello, or a whole one that never answers the server's flight; one whose request
// head stops half-way, at the head's.
TEST_F(Deadlines, AStalledHandshakeOrHeadInAnInterceptedTunnelIsClosed) {
  auto test_ca = kestrine::test::make_test_ca();
  auto ca = std::make_shared<kestrine::CertAuthority>(test_ca.key.pkcs8_der(), test_ca.cert.der());
  auto hooks = std::make_shared<kestrine::test::TunnelHooks>();
  kestrine::test::TlsProxy proxy(*rt, hooks, ca, {}, {}, short_deadlines());
  const std::string hello = client_hello("stall.test");
  ASSERT_GT(hello.size(), 100u);
  for (std::size_t cut : {hello.size() / 2, hello.size()}) {
    SCOPED_TRACE(cut);
    test::RawClient c(proxy.port());
    c.send("CONNECT stall.test:443 HTTP/1.1\r\nHost: stall.test:443\r\n\r\n");
    ASSERT_EQ(test::status_of(c.read_response()), 200);
    c.send(hello.substr(0, cut));
    auto d = drain(c.fd(), 10s);
    EXPECT_TRUE(d.closed);
    EXPECT_LT(seconds(d.took), 0.7 + 4);
    // The whole hello got the server's flight; half of one got nothing.
    EXPECT_EQ(d.bytes.empty(), cut < hello.size());
  }
  // Plain HTTP inside the tunnel has the listener's head deadline.
  test::RawClient c(proxy.port());
  c.send("CONNECT stall.test:80 HTTP/1.1\r\nHost: stall.test:80\r\n\r\n");
  ASSERT_EQ(test::status_of(c.read_response()), 200);
  c.send("GET /never-ends HTTP/1.1\r\nHost: sta");
  auto d = drain(c.fd(), 10s);
  EXPECT_TRUE(d.closed);
  EXPECT_LT(seconds(d.took), 0.7 + 4);
  EXPECT_EQ(hooks->interceptions.load(), 3);
}

// --- websockets ---------------------------------------------------------------------------

// A client frame, masked with a zero key (the payload goes as it is).
std::string ws_frame(bool fin, int opcode, std::string_view payload) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(char(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size()));
  } else {
    f.push_back(char(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char(payload.size() >> shift));
  }
  f.append(4, '\0');
  return f.append(payload);
}

// Server frames as (opcode, payload).
std::vector<std::pair<int, std::string>> ws_frames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    std::size_t n = std::uint8_t(bytes[at + 1]) & 0x7f, head = 2;
    if (n == 126 || n == 127) {
      const int width = n == 126 ? 2 : 8;
      if (at + 2 + width > bytes.size()) break;
      n = 0;
      for (int i = 0; i < width; ++i) n = (n << 8) | std::uint8_t(bytes[at + 2 + i]);
      head += width;
    }
    if (at + head + n > bytes.size()) break;
    out.emplace_back(std::uint8_t(bytes[at]) & 0x0f, bytes.substr(at + head, n));
    at += head + n;
  }
  return out;
}

class WebsocketLimits : public Deadlines {
 protected:
  static void SetUpTestSuite() {
    Deadlines::SetUpTestSuite();
    upstream = new test::WsUpstream();
  }
  static void TearDownTestSuite() {
    delete upstream;
    upstream = nullptr;
    Deadlines::TearDownTestSuite();
  }
  // A websocket to the upstream's echo through the proxy, its 101 read.
  static std::unique_ptr<test::RawClient> open(unsigned short proxy_port,
                                               std::string authority = upstream->authority()) {
    auto c = std::make_unique<test::RawClient>(proxy_port, 10000ms);
    c->send("GET http://" + authority + "/echo HTTP/1.1\r\nHost: " + authority +
            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto head = c->read_response();
    if (test::status_of(head) != 101) ADD_FAILURE() << head;
    return c;
  }
  static inline test::WsUpstream* upstream = nullptr;
};

// A ping amid the fragments of a message is answered once, by the relay; the message arrives
// whole.
TEST_F(WebsocketLimits, APingAmidAFragmentedMessageIsAnsweredOnce) {
  test::Proxy proxy(*rt);
  auto c = open(proxy.port());
  c->send(ws_frame(false, 0x1, "ab") + ws_frame(true, 0x9, "p1") + ws_frame(true, 0x0, "cd"));
  auto d = drain(c->fd(), 1500ms);
  int pongs = 0, texts = 0;
  for (const auto& [opcode, payload] : ws_frames(d.bytes)) {
    if (opcode == 0xA) {
      ++pongs;
      EXPECT_EQ(payload, "p1");
    }
    if (opcode == 0x1) {
      ++texts;
      EXPECT_EQ(payload, "abcd");
    }
  }
  EXPECT_EQ(pongs, 1);
  EXPECT_EQ(texts, 1);
}

// A message begun and never finished closes its connection at the message deadline.
TEST_F(WebsocketLimits, AMessageLeftUnfinishedEndsItsConnection) {
  test::ServerOptions options;
  options.websocket.message_timeout = 700ms;
  test::Proxy proxy(*rt, nullptr, {}, asio::ip::make_address("127.0.0.1"), options);
  auto c = open(proxy.port());
  c->send(ws_frame(true, 0x1, "whole"));
  c->send(ws_frame(false, 0x2, std::string(1000, 'x')));
  auto d = drain(c->fd(), 10s);
  EXPECT_TRUE(d.closed);
  EXPECT_LT(seconds(d.took), 0.7 + 4);
  auto frames = ws_frames(d.bytes);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), (std::pair<int, std::string>{0x1, "whole"}));
}

// A server that takes the connection and never answers the relay's handshake is given up at the
// client's response-head deadline: the client, which has had its 101, sees its connection end.
TEST_F(WebsocketLimits, AServerThatNeverAnswersTheHandshakeIsGivenUp) {
  ScriptedOrigin silent("");
  kestrine::HttpClientOptions client;
  client.response_head_timeout = 700ms;
  test::Proxy proxy(*rt, nullptr, std::move(client));
  auto c = open(proxy.port(), "127.0.0.1:" + std::to_string(silent.port()));
  auto d = drain(c->fd(), 10s);
  EXPECT_TRUE(d.closed);
  EXPECT_LT(seconds(d.took), 0.7 + 4);
}

// Past the budget of all messages in flight a message's connection is told to come back later
// (1013); once it is gone its share is free again and a message of the same size passes.
TEST_F(WebsocketLimits, AMessagePastTheSharedBudgetClosesWith1013AndItsShareComesBack) {
  test::ServerOptions options;
  options.websocket.message_budget = 600 << 10;
  test::Proxy proxy(*rt, nullptr, {}, asio::ip::make_address("127.0.0.1"), options);
  auto first = open(proxy.port());
  // Most of a message, held open: it keeps its share of the budget.
  const std::string part(300 << 10, 'a');
  first->send(ws_frame(false, 0x2, part));
  std::this_thread::sleep_for(300ms);

  auto second = open(proxy.port());
  std::thread sender([fd = second->fd(), frame = ws_frame(true, 0x2, part)] {
    for (std::size_t at = 0; at < frame.size();) {
      ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  auto d = drain(second->fd(), 10s);
  ::shutdown(second->fd(), SHUT_RDWR);
  sender.join();
  auto frames = ws_frames(d.bytes);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (std::pair<int, std::string>{0x8, "\x03\xf5"}));

  first.reset();  // gone with its half message
  std::this_thread::sleep_for(300ms);
  auto third = open(proxy.port());
  third->send(ws_frame(true, 0x2, part));
  std::string echoed;
  for (int i = 0; i < 50 && ws_frames(echoed).empty(); ++i)
    echoed += drain(third->fd(), 200ms).bytes;
  auto back = ws_frames(echoed);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second.size(), part.size());
}

}  // namespace
