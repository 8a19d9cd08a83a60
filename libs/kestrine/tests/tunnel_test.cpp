/*
 * Tests the tunnel code that serves CONNECT requests. Unit tests check how a client's first bytes
 * are classified, how a CONNECT authority is split into host and port, how resolved addresses are
 * tried in order, and how the bounded first read behaves. Whole tunnels then run through a live
 * TlsProxy, driven by curl, openssl s_client, Python scripts and an HTTP/2 peer. The ProxyFixture
 * tests share one hooks object that both steers the proxy (intercept, on_request) and counts what
 * it saw (interceptions, requests, uris), so each test sets hooks before opening a tunnel and
 * reads the counters afterwards. Helpers near the end push large pseudo-random streams through a
 * pass-through tunnel and compare SHA-256 digests taken at both ends.
 */
#include "tunnel.hpp"
#include "uri.hpp"

#include "support/harness.hpp"
#include "support/tls_proxy.hpp"
#include "support/tls_test_pki.hpp"

#include <kestrine/upstream_client.hpp>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrine;
using namespace kestrine::detail;

namespace {

// Spawns the coroutine on io and drives the context until it runs out of work. restart is needed
// because an earlier run leaves io stopped; without it, a second call in the same test would
// return at once with the future still pending. f.get rethrows whatever the coroutine threw, which
// is how EXPECT_THROW and the timeout catch below see failures.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// Zero-fills the four-byte window and copies the given bytes to its front, so "GE" becomes
// {'G','E',0,0} and "" becomes all zeros. The classifier always receives this fixed array,
// whatever the input length.
std::array<unsigned char, 4> peek_of(std::string_view bytes) {
  std::array<unsigned char, 4> peek{};
  std::copy(bytes.begin(), bytes.end(), peek.begin());
  return peek;
}

// Answers every name with the addresses the test sets, and records what was asked.
struct FixedResolver final : kestrine::Resolver {
  // Returned unchanged and in order for any host and port, so a test controls exactly which
  // endpoints are tried and in what sequence.
  std::vector<tcp::endpoint> answer;
  // Host and port of the last resolve call joined by one space, for example "origin.test 1234". It
  // is left untouched when no resolve happens, which lets a test prove that no lookup was made.
  std::string asked;
  asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host,
                                                      std::uint16_t port) override {
    asked = host + " " + std::to_string(port);
    co_return answer;
  }
};

}  // namespace

// Only the exact, case-sensitive "GET " with its space counts as plain HTTP. A TLS start needs
// 0x16 followed by 0x03, and two bytes are enough. A lone 0x16, a record with major version 2, and
// a record beginning with 0x17 all pass through, as does an empty read.
TEST(TunnelStartTest, OnlyAFullGetOrATlsRecordStartIsServed) {
  struct Case {
    std::string bytes;
    TunnelStart start;
  };
  const Case cases[] = {
      {"GET ", TunnelStart::PlainHttp},
      {"GE", TunnelStart::PassThrough},
      {"GET", TunnelStart::PassThrough},
      {"get ", TunnelStart::PassThrough},
      {"POST", TunnelStart::PassThrough},
      {"PRI ", TunnelStart::PassThrough},
      {"", TunnelStart::PassThrough},
      {std::string("\x16\x03\x01\x02", 4), TunnelStart::Tls},
      {std::string("\x16\x03", 2), TunnelStart::Tls},
      {std::string("\x16", 1), TunnelStart::PassThrough},
      {std::string("\x16\x02\x01\x00", 4), TunnelStart::PassThrough},
      {std::string("\x17\x03\x03\x00", 4), TunnelStart::PassThrough},
  };
  for (const auto& c : cases) {
    // Several rows hold non-printable bytes, so the failing row is printed escaped rather than as
    // raw text.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(classify_tunnel_start(peek_of(c.bytes)), c.start);
  }
}

// The host keeps its case, IPv6 brackets are stripped, and userinfo before '@' is dropped. A
// missing, empty, non-numeric or out-of-range port rejects the whole authority; 65536 is one past
// the largest 16-bit value.
TEST(TunnelTargetTest, TakesHostAndPortAsSent) {
  struct Case {
    const char* authority;
    std::optional<std::pair<std::string, std::string>> target;
  };
  const Case cases[] = {
      {"example.test:443", {{"example.test", "443"}}},
      {"Example.TEST:8443", {{"Example.TEST", "8443"}}},
      {"127.0.0.1:80", {{"127.0.0.1", "80"}}},
      {"[::1]:443", {{"::1", "443"}}},
      {"user@example.test:443", {{"example.test", "443"}}},  // userinfo dropped, as everywhere
      {"example.test", std::nullopt},
      {"[::1]", std::nullopt},
      {"example.test:", std::nullopt},
      {"example.test:https", std::nullopt},
      {"example.test:65536", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    auto t = kestrine::detail::parse_destination(c.authority, std::nullopt);
    ASSERT_EQ(t.has_value(), c.target.has_value());
    if (t) {
      EXPECT_EQ(t->host, c.target->first);
      // The port is compared as decimal text, so "8443" must parse to 8443 and print back as the
      // same string.
      EXPECT_EQ(std::to_string(t->port), c.target->second);
    }
  }
}

TEST(TunnelTargetTest, TriesEachResolvedAddressInTurn) {
  asio::io_context io;
  // A live listener whose endpoint forms the second, working answer.
  tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint closed;
  {
    // This listener is closed when the block ends, so nothing listens at closed afterwards and a
    // connect there fails.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  FixedResolver resolver;
  auto& answer = resolver.answer;
  auto& asked = resolver.asked;
  // The dead endpoint comes first. A connection that ends at open therefore shows that a failed
  // address is skipped and the next one is tried.
  answer = {closed, open.local_endpoint()};
  // Any failure, in connecting or in taking the socket's value, comes out of run through f.get as
  // an exception.
  auto connected = [&](std::string authority) -> asio::awaitable<tcp::endpoint> {
    auto socket = co_await connect_tunnel_target(resolver, authority);
    co_return socket.value().remote_endpoint();
  };
  EXPECT_EQ(run(io, connected("origin.test:1234")), open.local_endpoint());
  // The resolver received the host and port split from the authority, with the port as a number.
  EXPECT_EQ(asked, "origin.test 1234");

  // With only the dead endpoint, or with no endpoints at all, the connection fails and the error
  // reaches the test as a system_error.
  answer = {closed};
  EXPECT_THROW(run(io, connected("origin.test:1234")), boost::system::system_error);
  answer = {};
  EXPECT_THROW(run(io, connected("nowhere.test:443")), boost::system::system_error);
  asked.clear();
  // An authority without a port fails before any resolve; clearing asked first lets the empty
  // string prove that no lookup happened.
  EXPECT_THROW(run(io, connected("origin.test")), boost::system::system_error);
  EXPECT_EQ(asked, "");  // no port: nothing to resolve
}

TEST(TunnelFirstRead, OneReadOfWhatIsThereWithinTheBound) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Builds a fresh connected pair for each case and lets client_action write to or half-close the
  // client end. It then runs read_first_bytes on the server end with a four-byte peek and the
  // given bound, passing a callback that closes the server socket. The result is the n bytes the
  // read reports.
  auto first_read = [&](auto client_action, std::chrono::milliseconds bound) {
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client_action(client);
    return run(io, [&]() -> asio::awaitable<std::string> {
      std::array<unsigned char, 4> peek{};
      auto first = co_await read_first_bytes(server, peek, bound, [&] { server.close(); });
      auto n = first.value();
      // The count becomes a signed iterator offset; only the bytes actually read are returned,
      // never the zero padding.
      co_return std::string(peek.begin(), peek.begin() + static_cast<long>(n));
    }());
  };
  // Long enough that only the client's data or its end can finish the wait in the first three
  // cases.
  const auto generous = std::chrono::milliseconds(60'000);
  EXPECT_EQ(first_read([](tcp::socket& c) { asio::write(c, asio::buffer(std::string_view("GE"))); },
                       generous),
            "GE");
  // A 17-byte request is cut to the peek's four bytes, showing that one read never takes more than
  // the buffer holds.
  EXPECT_EQ(first_read(
                [](tcp::socket& c) {
                  asio::write(c, asio::buffer(std::string_view("GET /x HTTP/1.1\r\n")));
                },
                generous),
            "GET ");
  // A half-close gives an end of stream, which the first read reports as zero bytes rather than as
  // an error.
  EXPECT_EQ(first_read([](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); }, generous),
            "");
  // A client that never speaks: the bound ends the wait.
  try {
    // Nothing is written, so only the 50 ms bound can end the read, and timed_out arrives as a
    // system_error thrown out of run.
    first_read([](tcp::socket&) {}, std::chrono::milliseconds(50));
    ADD_FAILURE() << "no timeout";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::timed_out);
  }
}

// --- Whole tunnels through a running proxy -----------------------------------------------------

namespace {

using kestrine::test::TlsProxy;
using kestrine::test::TunnelHooks;

// The start of the tunnel scripts: their arguments (the proxy's port, the authority to CONNECT
// to, the CA file) and a tunnel opened through the proxy, its 200 read.
constexpr std::string_view kTunnelScript = R"(
import select, socket, ssl, sys
port, authority, cafile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def tunnel():
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += s.recv(1)
    return s
)";

// One proxy with a test CA and an upstream client that trusts the origin's own root.
struct ProxyFixture : testing::Test {
  // A function-local static, so the test CA is generated once per process and shared by every
  // ProxyFixture test.
  static inline const kestrine::test::TestCa& ca() {
    static const auto value = kestrine::test::make_test_ca();
    return value;
  }
  ::test::Runtime rt;
  ::test::TestPki origin_pki = ::test::make_test_pki({"origin.test", "127.0.0.1"});
  // Shared with the proxy. Tests flip its intercept flag and read its counters while the proxy is
  // running.
  std::shared_ptr<TunnelHooks> hooks = std::make_shared<TunnelHooks>();
  // Built from the test CA's key as PKCS#8 DER and its certificate as DER.
  // OnlyInterceptedTunnelsMintLeaves inspects its cache to see which leaves were minted.
  std::shared_ptr<CertAuthority> authority =
      std::make_shared<CertAuthority>(ca().key.pkcs8_der(), ca().cert.der());
  std::unique_ptr<TlsProxy> proxy;
  // A PEM copy of the test CA, for clients running outside the process (curl, openssl, Python) to
  // trust.
  std::string ca_file = kestrine::test::write_temp_file("tunnel-ca.pem", ca().cert.pem());

  void SetUp() override {
    // Runs after member initialisation, so client_options can already read origin_pki when the
    // proxy is built.
    proxy = std::make_unique<TlsProxy>(rt, hooks, authority, client_options());
  }
  kestrine::HttpClientOptions client_options() const {
    kestrine::HttpClientOptions options;
    options.trust_anchors.add_pem(origin_pki.ca_pem);
    auto names = std::make_shared<kestrine::StaticResolver>();
    names->add("origin.test", asio::ip::make_address("127.0.0.1"));
    options.resolver = names;
    return options;
  }
  ::test::Origin tls_origin() {
    // The origin presents origin_pki's leaf, which was made for origin.test and 127.0.0.1.
    return ::test::Origin(
        ::test::Origin::Tls{::test::write_temp_file("origin-cert.pem", origin_pki.leaf_pem),
                            ::test::write_temp_file("origin-key.pem", origin_pki.leaf_key_pem)});
  }
  // A raw client that has sent CONNECT and read the 200.
  std::unique_ptr<::test::RawClient> connect(const std::string& authority) {
    auto c = std::make_unique<::test::RawClient>(proxy->port());
    c->send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a wrong status is reported and the client is still returned.
    EXPECT_EQ(::test::status_of(c->read_response()), 200);
    return c;
  }
};

std::string authority_of(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST_F(ProxyFixture, CurlReachesAnHttpsOriginThroughAnInterceptedTunnel) {
  auto origin = tls_origin();
  const auto authority = "origin.test:" + std::to_string(origin.port());
  // curl trusts only the proxy's CA, so success means the tunnel was intercepted with a minted
  // leaf and the request reached the origin, whose echo repeats the path and query.
  auto r = ::test::curl(proxy->port(), {"--cacert", ca_file, "https://" + authority + "/echo?x=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/echo?x=1"), std::string::npos) << r.out;
  EXPECT_EQ(hooks->interceptions, 1);
  ASSERT_EQ(hooks->uris().size(), 2u);  // the CONNECT, then the request inside the tunnel
  EXPECT_EQ(hooks->uris()[1], "https://" + authority + "/echo?x=1");
}

// A client that asked for an address checks the leaf's IP-address entries, not its DNS names.
TEST_F(ProxyFixture, ClientsAcceptTheLeafOfAnInterceptedTunnelToAnIpLiteral) {
  auto origin = tls_origin();
  const auto port = std::to_string(origin.port());
  auto r =
      ::test::curl(proxy->port(), {"--cacert", ca_file, "https://127.0.0.1:" + port + "/echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/echo"), std::string::npos) << r.out;
  // The script opens a tunnel, then starts TLS with the target's host part (brackets stripped) as
  // server_hostname. Python's ssl therefore checks an address against the leaf's IP Address
  // entries, and the script prints the subjectAltName it verified.
  const auto script = kestrine::test::write_temp_file("ip-literal.py", R"(
import socket, ssl, sys
port, target, cafile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += s.recv(1)
host = target.rsplit(":", 1)[0].strip("[]")
t = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname=host)
print("verified", t.getpeercert()["subjectAltName"])
)");
  // The IPv6 tunnel's target need not answer: the handshake ends at the proxy.
  for (const std::string& target : {"127.0.0.1:" + port, "[::1]:" + port}) {
    SCOPED_TRACE(target);
    auto v = kestrine::test::run_command("python3 " + script + " " + std::to_string(proxy->port()) +
                                         " '" + target + "' " + ca_file);
    const std::string host = target.substr(0, target.rfind(':'));
    const std::string address = host.front() == '[' ? "0:0:0:0:0:0:0:1" : host;
    EXPECT_EQ(v.output, "verified (('DNS', '" + host + "'), ('IP Address', '" + address + "'))\n");
  }
}

TEST_F(ProxyFixture, ANotInterceptedTunnelShowsTheOriginsOwnCertificate) {
  // Pass-through for both curls below. One trusts only the proxy's CA and one only the origin's,
  // so the certificate curl accepts shows whose certificate was presented.
  hooks->intercept = false;
  auto origin = tls_origin();
  const auto url = "https://127.0.0.1:" + std::to_string(origin.port()) + "/echo";
  auto ours = ::test::curl(proxy->port(), {"--cacert", ca_file, url});
  EXPECT_NE(ours.status, 0);  // not signed by the proxy's CA
  auto theirs =
      ::test::curl(proxy->port(),
                   {"--cacert", ::test::write_temp_file("origin-ca.pem", origin_pki.ca_pem), url});
  EXPECT_EQ(theirs.status, 0) << theirs.err;
  // The proxy sees nothing inside a passed-through tunnel, so only the two CONNECT lines are
  // recorded.
  EXPECT_EQ(hooks->uris().size(), 2u);  // the two CONNECTs only
}

TEST_F(ProxyFixture, OpensslClientsSeeOnlyHttp11AndOneCertificateInside) {
  // Each run connects through the proxy and verifies origin.test against the proxy's CA. The rows
  // vary only the ALPN offer.
  auto origin = tls_origin();
  const std::string base = "openssl s_client -proxy 127.0.0.1:" + std::to_string(proxy->port()) +
                           " -connect origin.test:" + std::to_string(origin.port()) +
                           " -verify_hostname origin.test -CAfile " + ca_file + " -showcerts ";
  struct Case {
    const char* options;
    const char* expect;
  };
  // Offering h2 and http/1.1 yields http/1.1; offering h2 alone ends in an alert; offering nothing
  // negotiates no ALPN.
  const Case cases[] = {
      {"-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn h2", "alert no application protocol"},
      {"", "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = kestrine::test::run_command(base + c.options);
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
    // With no ALPN the handshake completes, so this run also checks that verification passed and
    // that the first and last BEGIN CERTIFICATE markers are at the same offset. The chain shown
    // therefore holds no more than one certificate.
    if (std::string_view(c.options).empty()) {
      EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("-----BEGIN CERTIFICATE-----"),
                r.output.rfind("-----BEGIN CERTIFICATE-----"));
    }
  }
}

// TLS 1.3 session tickets sent on their own right after the handshake meet the client's delayed
// acknowledgement: Nagle holds the first response behind them for tens of milliseconds. They go
// out with the first response instead, as many as the TLS stack sends by default (two after a
// full handshake, one after a resumption), and each resumes the next tunnel's session.
TEST_F(ProxyFixture, Tls13TunnelsHandOutTicketsWithTheirFirstResponse) {
  auto origin = tls_origin();
  const auto authority = "origin.test:" + std::to_string(origin.port());
  // count adds one to the last entry of tickets for each NewSessionTicket read. The select with a
  // 0.3 s timeout checks that nothing arrives between the handshake and the first request. Two
  // more tunnels then resume from the previous tunnel's session, each with a fresh counter.
  const auto script = kestrine::test::write_temp_file("tickets.py", std::string(kTunnelScript) + R"(
def fetch(t):
    t.sendall(b"GET /echo HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := t.recv(65536):
        data += chunk
    return data
tickets = [0]
def count(conn, direction, version, content_type, msg_type, data):
    if direction == "read" and content_type == 22 and msg_type == 4:  # NewSessionTicket
        tickets[-1] += 1
ctx = ssl.create_default_context(cafile=cafile)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx._msg_callback = count
t = ctx.wrap_socket(tunnel(), server_hostname="origin.test")
quiet = not select.select([t], [], [], 0.3)[0]
print("quiet after the handshake" if quiet else "bytes before any request")
print("answered" if fetch(t).startswith(b"HTTP/1.1 200") else "no answer")
for _ in range(2):
    tickets.append(0)
    t = ctx.wrap_socket(tunnel(), server_hostname="origin.test", session=t.session)
    print("resumed" if t.session_reused else "full handshake")
    fetch(t)
print("tickets", tickets)
)");
  auto r = kestrine::test::run_command("python3 " + script + " " + std::to_string(proxy->port()) +
                                       " " + authority + " " + ca_file);
  // [2, 1, 1] means two tickets on the full handshake and one on each resumption, all arriving
  // after the request rather than before it.
  EXPECT_EQ(r.output, "quiet after the handshake\nanswered\nresumed\nresumed\ntickets [2, 1, 1]\n");
}

// A client that leaves Nagle on (Python's default) sends its first request right behind its
// last handshake flight, and the kernel holds it until that flight is acknowledged. Unless the
// proxy acknowledges at once, each tunnel's first request waits for a delayed ACK (40 ms).
TEST_F(ProxyFixture, TheFirstRequestInATunnelDoesNotWaitForADelayedAcknowledgement) {
  auto origin = tls_origin();
  const auto authority = "origin.test:" + std::to_string(origin.port());
  // Times, from sending to receiving the first response, twenty tunnels: ten under TLS 1.2 and ten
  // under 1.3. The 0.25 s threshold sits between the few milliseconds of immediate answers and the
  // roughly 0.4 s that ten 40 ms delayed ACKs would add.
  const auto script = kestrine::test::write_temp_file("first_request.py", R"(
import socket, ssl, sys, time
port, authority, cafile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
waits = []
for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
    ctx.minimum_version = ctx.maximum_version = version
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += s.recv(1)
        t = ctx.wrap_socket(s, server_hostname="origin.test")
        start = time.monotonic()
        t.sendall(b"GET /echo HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
        answered = t.recv(65536).startswith(b"HTTP/1.1 200")
        waits.append(time.monotonic() - start)
        t.close()
        if not answered:
            sys.exit("no answer")
# Held (TLS 1.3 at least), the ten under 1.3 alone take 0.4 s; answered at once, all twenty
# take a few milliseconds.
print("at once" if sum(waits) < 0.25 else f"held: {sum(waits):.3f} s for twenty")
)");
  auto r = kestrine::test::run_command("python3 " + script + " " + std::to_string(proxy->port()) +
                                       " " + authority + " " + ca_file);
  // The script prints "held" with the measured total when it is too slow, so a failure shows by
  // how much.
  EXPECT_EQ(r.output, "at once\n");
}

// A phone that made keep-alive requests in a tunnel and then closed it resumes its session in
// the next one, whether it closed with a close_notify (which the proxy answers) or without.
TEST_F(ProxyFixture, SessionsResumeInTheNextTunnelAfterAKeepAliveExchange) {
  auto origin = tls_origin();
  const auto authority = "origin.test:" + std::to_string(origin.port());
  // For each version and each close style, the script makes two keep-alive exchanges, closes the
  // tunnel, and opens a second tunnel with the saved session. Reading exactly Content-Length bytes
  // keeps each connection usable for the next request. unwrap succeeds only if the proxy answers
  // the close_notify.
  const auto script = kestrine::test::write_temp_file("resume.py", std::string(kTunnelScript) + R"(
def exchange(t):
    # Keep-alive: the response ends by its length and the connection stays open.
    t.sendall(b"GET /echo HTTP/1.1\r\nHost: origin.test\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += t.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += t.recv(65536)
    return head.startswith(b"HTTP/1.1 200")
def close(t, notify):
    if not notify:
        t.close()
        return "closed"
    try:
        t.unwrap().close()
        return "close_notify answered"
    except (OSError, ssl.SSLError):
        t.close()
        return "close_notify unanswered"
for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
    for notify in (False, True):
        ctx = ssl.create_default_context(cafile=cafile)
        ctx.minimum_version = ctx.maximum_version = version
        t = ctx.wrap_socket(tunnel(), server_hostname="origin.test")
        ok = exchange(t) and exchange(t)
        session = t.session
        how = close(t, notify)
        t2 = ctx.wrap_socket(tunnel(), server_hostname="origin.test", session=session)
        again = "resumed" if t2.session_reused else "full handshake"
        print(version.name, how, "answered" if ok and exchange(t2) else "no answer", again)
        close(t2, notify)
)");
  auto r = kestrine::test::run_command("python3 " + script + " " + std::to_string(proxy->port()) +
                                       " " + authority + " " + ca_file);
  // Every line ends in "resumed", and the close_notify lines show the proxy answered it, under
  // both TLS versions.
  EXPECT_EQ(r.output,
            "TLSv1_2 closed answered resumed\n"
            "TLSv1_2 close_notify answered answered resumed\n"
            "TLSv1_3 closed answered resumed\n"
            "TLSv1_3 close_notify answered answered resumed\n");
}

// Tunnels are served by the workers in turn, and each worker makes its connections in a TLS
// context of its own: a session made on one worker resumes on the other, under either version.
TEST_F(ProxyFixture, SessionsResumeOnAnotherWorker) {
  ::test::Runtime first(1), second(1);
  // Guards threads, because the hook runs on the proxy's worker threads while the test thread
  // reads the set at the end.
  std::mutex m;
  std::set<std::thread::id> threads;
  // Records the thread of each echo request and returns no decision. Other URIs, such as the
  // CONNECT line, are ignored.
  hooks->on_request = [&](kestrine::Request& r) -> std::optional<kestrine::RequestDecision> {
    if (r.uri.find("/echo") != std::string::npos) {
      std::lock_guard l(m);
      threads.insert(std::this_thread::get_id());
    }
    return std::nullopt;
  };
  // A second proxy on the same hooks and authority, handed the executors of two single-thread
  // runtimes. Per the test's comment, its tunnels are served by these workers in turn.
  auto spread = std::make_unique<TlsProxy>(rt, hooks, authority, client_options(),
                                           std::vector{first.executor(), second.executor()});
  auto origin = tls_origin();
  const auto authority_text = "origin.test:" + std::to_string(origin.port());
  const auto script =
      kestrine::test::write_temp_file("resume_across.py", std::string(kTunnelScript) + R"(
def fetch(ctx, session=None):
    t = ctx.wrap_socket(tunnel(), server_hostname="origin.test", session=session)
    t.sendall(b"GET /echo HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := t.recv(65536):
        data += chunk
    how = "resumed" if t.session_reused else "full"
    if not data.startswith(b"HTTP/1.1 200"):
        how += " unanswered"
    session = t.session
    t.close()
    return how, session
for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ctx.maximum_version = version
    # Four tunnels, on the first worker, the second, the first, the second: each of the last
    # two resumes the session that the other worker made.
    a, on_first = fetch(ctx)
    b, on_second = fetch(ctx)
    c, _ = fetch(ctx, on_second)
    d, _ = fetch(ctx, on_first)
    print(version.name, a, b, c, d)
)");
  // The script targets spread's port, not the fixture's proxy.
  auto r = kestrine::test::run_command("python3 " + script + " " + std::to_string(spread->port()) +
                                       " " + authority_text + " " + ca_file);
  // Under each version, the third and fourth tunnels resume sessions that were made on the other
  // worker.
  EXPECT_EQ(r.output,
            "TLSv1_2 full full resumed resumed\n"
            "TLSv1_3 full full resumed resumed\n");
  // spread is destroyed before the count. Two distinct thread ids show that echo requests ran on
  // more than one thread.
  spread.reset();
  std::lock_guard l(m);
  EXPECT_EQ(threads.size(), 2u);
}

// CONNECT on an HTTP/2 stream opens the same tunnel as on HTTP/1, carried in the stream's DATA
// frames both ways: intercepted (TLS with the minted leaf, or plain HTTP) or passed through,
// several on one connection, which goes on serving ordinary requests.
TEST_F(ProxyFixture, Http2ConnectStreamsCarryTunnels) {
  auto origin = tls_origin();
  ::test::Origin plain_origin;
  const auto tls_authority = "origin.test:" + std::to_string(origin.port());
  const auto plain_authority = authority_of(plain_origin.port());
  const std::string origin_ca =
      kestrine::test::write_temp_file("h2-origin-ca.pem", origin_pki.ca_pem);
  const auto get = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n";
  };
  using nlohmann::json;
  // Three steps on one HTTP/2 connection to the proxy: a TLS tunnel to the TLS origin offering h2
  // and http/1.1, a plain tunnel to the plain origin, and an ordinary GET stream. The peer prints
  // one JSON result per step, in order.
  const json plan = json::array({
      {{"op", "tunnel"},
       {"authority", tls_authority},
       {"tls", "origin.test"},
       {"cafile", ca_file},
       {"alpn", {"h2", "http/1.1"}},
       {"send", get("/echo?via=tls")}},
      {{"op", "tunnel"}, {"authority", plain_authority}, {"send", get("/echo?via=plain")}},
      {{"op", "requests"},
       {"streams",
        {{{"method", "GET"}, {"path", "/echo?via=stream"}, {"authority", plain_authority}}}}},
  });
  // On a non-zero exit the peer's output is not parsed; three empty objects stand in its place.
  auto run_peer = [&](const json& steps) {
    auto r = ::test::run_process({"/usr/bin/python3",
                                  std::string(ORVALIS_TEST_DIR) + "/support/h2_peer.py",
                                  std::to_string(proxy->port()), steps.dump()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out)
                         : json::array({json::object(), json::object(), json::object()});
  };
  auto out = run_peer(plan);
  ASSERT_EQ(out.size(), 3u) << out;
  const auto& tls = out[0];
  EXPECT_EQ(tls["status"], 200);
  EXPECT_TRUE(tls["reset"].is_null()) << tls;
  // Inside the tunnel the minted leaf's handshake settles on http/1.1, although the client offered
  // h2 first.
  EXPECT_EQ(tls["alpn"], "http/1.1");
  // rfind with position 0 returns 0 only when the received bytes begin with the status line.
  EXPECT_EQ(tls["received"].get<std::string>().rfind("HTTP/1.1 200", 0), 0u) << tls;
  EXPECT_NE(tls["received"].get<std::string>().find("/echo?via=tls"), std::string::npos);
  EXPECT_TRUE(tls["tls_closed"].get<bool>());
  const auto& plain = out[1];
  EXPECT_EQ(plain["status"], 200);
  EXPECT_TRUE(plain["reset"].is_null()) << plain;
  EXPECT_NE(plain["received"].get<std::string>().find("/echo?via=plain"), std::string::npos)
      << plain;
  EXPECT_EQ(out[2][0]["status"], 200);
  // Both tunnels were intercepted; the ordinary stream does not count.
  EXPECT_EQ(hooks->interceptions, 2);
  const auto uris = hooks->uris();
  for (const auto& uri : {"https://" + tls_authority + "/echo?via=tls",
                          "http://" + plain_authority + "/echo?via=plain"})
    EXPECT_NE(std::find(uris.begin(), uris.end(), uri), uris.end()) << uri;

  // Not intercepted: the client's TLS reaches the origin itself, whose CA it trusts.
  hooks->intercept = false;
  // With intercept off and only the origin's CA trusted, a 200 and the echoed path show that the
  // client's TLS reached the origin itself.
  out = run_peer(json::array({{{"op", "tunnel"},
                               {"authority", authority_of(origin.port())},
                               {"tls", "origin.test"},
                               {"cafile", origin_ca},
                               {"send", get("/echo?via=pass")}}}));
  ASSERT_EQ(out.size(), 1u) << out;
  EXPECT_EQ(out[0]["status"], 200);
  EXPECT_NE(out[0]["received"].get<std::string>().find("/echo?via=pass"), std::string::npos)
      << out[0];
  EXPECT_TRUE(out[0]["reset"].is_null()) << out[0];
  // The counter goes up for this passed-through tunnel as well.
  EXPECT_EQ(hooks->interceptions, 3);
}

TEST_F(ProxyFixture, TheFirstBytesDecideHowAnInterceptedTunnelIsServed) {
  ::test::Origin origin;  // plain HTTP
  const auto authority = authority_of(origin.port());
  struct Case {
    const char* what;
    std::string first;
    std::string rest;
    bool served_by_proxy;
  };
  const std::string get = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  // Only "GET " followed by a space, arriving in the first read, is served by the proxy. "GE"
  // followed later by the rest, a lower-case get, POST, the HTTP/2 preface, and a 0x16 record with
  // major version 2 are all passed through.
  const Case cases[] = {
      {"GET and a space", get, "", true},
      {"GE, then the rest", "GE", get.substr(2), false},
      {"lower-case get", "get /echo HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"POST", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "", false},
      {"TLS major version 2", std::string("\x16\x02\x00\x00\r\n\r\n", 8), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = hooks->requests;
    auto client = connect(authority);
    client->send(c.first);
    if (!c.rest.empty()) {
      // The pause lets the proxy's first read return with "GE" alone, so a complete GET that
      // arrives later does not change the decision.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a read of its own
      client->send(c.rest);
    }
    std::string rest;
    // After the half-close, wait_closed collects everything the far side sent before it closed.
    client->shutdown_write();
    client->wait_closed(&rest);
    EXPECT_FALSE(rest.empty());  // the origin or the proxy answered something
    // The CONNECT itself is one request; a served tunnel adds the request inside it.
    EXPECT_EQ(hooks->requests - before, c.served_by_proxy ? 2 : 1) << rest;
  }
}

TEST_F(ProxyFixture, AClientThatClosesAtOnceIsStillDecidedAndTheTargetConnected) {
  boost::asio::io_context io;
  tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The target is a bare acceptor, so nothing on that side speaks first.
  auto client = connect(authority_of(target.local_endpoint().port()));
  // The client half-closes without sending a byte, which gives the first read zero bytes to decide
  // on.
  client->shutdown_write();
  tcp::socket accepted(io);
  target.accept(accepted);  // the tunnel connected although nothing was sent
  boost::system::error_code ec;
  std::array<char, 1> b{};
  accepted.read_some(asio::buffer(b), ec);
  // The target reads end of stream: the client's half-close was carried through the tunnel.
  EXPECT_EQ(ec, asio::error::eof);  // and passed the client's end on
  // One decision was made even though nothing was sent.
  EXPECT_EQ(hooks->interceptions, 1);
}

TEST_F(ProxyFixture, AnUnreachableTargetClosesTheTunnelRightAfterThe200) {
  hooks->intercept = false;
  // One authority cannot be resolved, and the other has no port. connect still expects a 200 for
  // each, and then the tunnel closes without relaying anything.
  for (const char* authority : {"nowhere.invalid:443", "127.0.0.1"}) {
    SCOPED_TRACE(authority);
    auto client = connect(authority);
    client->send("hello");
    std::string rest;
    EXPECT_TRUE(client->wait_closed(&rest));
    EXPECT_EQ(rest, "");
  }
}

namespace {

// Deterministic bytes and a running SHA-256 over what passes.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    // 32 bytes is the size of a SHA-256 digest.
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lower-case hex digits, high nibble first; 0xab gives "ab".
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
};

// Pseudo-random bytes from a seed, sent in parts; remembers the digest of what it sent.
class Sender {
 public:
  explicit Sender(std::uint64_t seed) : seed_(seed) {}
  // Fills 64 KiB chunks eight bytes at a time from a xorshift step on seed_ (shifts 13, 7, 17),
  // copying part of a word when fewer than eight bytes remain. The digest covers exactly the bytes
  // written. seed_ and the digest carry over between calls, so a stream sent in two calls has one
  // digest over all of it.
  void send(tcp::socket& s, std::size_t total) {
    std::vector<char> chunk(64 * 1024);
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; i += 8) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        std::memcpy(chunk.data() + i, &seed_, std::min<std::size_t>(8, n - i));
      }
      asio::write(s, asio::buffer(chunk.data(), n));
      digest_.add(chunk.data(), n);
      sent += n;
    }
  }
  // Ends the sending side.
  std::string finish(tcp::socket& s) {
    // The half-close is what ends the peer's receive_all with end of stream.
    s.shutdown(tcp::socket::shutdown_send);
    return digest_.hex();
  }

 private:
  std::uint64_t seed_;
  Digest digest_;
};

// Reads to the end; returns the digest and the count.
std::pair<std::string, std::size_t> receive_all(tcp::socket& s) {
  Digest d;
  std::vector<char> chunk(64 * 1024);
  std::size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    // Loops until any error, normally end of stream after the peer's half-close. Bytes are added
    // before the error check, so a read that returns data together with an error loses nothing.
    std::size_t n = s.read_some(asio::buffer(chunk), ec);
    d.add(chunk.data(), n);
    total += n;
    if (ec) break;
  }
  return {d.hex(), total};
}

// CONNECT on a plain socket; reads the answer head byte by byte so nothing after it is taken.
void open_tunnel(tcp::socket& s, unsigned short proxy_port, const std::string& authority) {
  s.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  asio::write(
      s, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  std::string head;
  char c;
  // Stops at the first blank line. The size check keeps compare in range while the head is still
  // shorter than four bytes.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(s, asio::buffer(&c, 1));
    head += c;
  }
  // ASSERT in a void helper returns from open_tunnel only; the calling test then goes on and fails
  // its own checks.
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
}

}  // namespace

TEST_F(ProxyFixture, APassThroughCarries100MegabytesEachWayExactlyWithHalfCloses) {
  hooks->intercept = false;
  // 100 << 20 is 104,857,600 bytes in each direction. Seeds 1 and 2 make the two streams differ.
  constexpr std::size_t kTotal = 100u << 20;
  asio::io_context io;
  tcp::acceptor target(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto authority = authority_of(target.local_endpoint().port());
  // Which side stops sending first: the client, then the server; the other keeps going.
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client ends first" : "server ends first");
    tcp::socket client(io);
    open_tunnel(client, proxy->port(), authority);
    std::string up_sent, down_sent;
    std::pair<std::string, std::size_t> up_received, down_received;
    std::thread server([&] {
      tcp::socket s(io);
      target.accept(s);
      Sender out(2);
      if (client_first) {
        // The client ends first: the server reads the whole upstream to its end and only then
        // sends. The tunnel must keep the downstream direction working after the upstream one has
        // closed.
        up_received = receive_all(s);  // the client's end comes first; this side goes on
        out.send(s, kTotal);
        down_sent = out.finish(s);
      } else {
        // The server ends first: a reader thread drains the upstream while the server writes, so
        // neither side's writes stall against buffers that nobody empties.
        std::thread reader([&] { up_received = receive_all(s); });
        out.send(s, kTotal);
        down_sent = out.finish(s);
        reader.join();
      }
    });
    Sender out(1);
    if (client_first) {
      out.send(client, kTotal);
      up_sent = out.finish(client);
      down_received = receive_all(client);
    } else {
      // Half first (the tunnel needs the client's first bytes), then the server's whole stream
      // and its end, then the other half.
      out.send(client, kTotal / 2);
      down_received = receive_all(client);
      out.send(client, kTotal - kTotal / 2);
      up_sent = out.finish(client);
    }
    server.join();
    // Exact counts and matching digests show that no byte was lost, added or reordered in either
    // direction.
    EXPECT_EQ(up_received.second, kTotal);
    EXPECT_EQ(down_received.second, kTotal);
    EXPECT_EQ(up_received.first, up_sent);
    EXPECT_EQ(down_received.first, down_sent);
  }
}

TEST_F(ProxyFixture, TheDecisionIsMadeOncePerTunnel) {
  ::test::Origin origin;
  // The first tunnel is decided while intercept is off.
  hooks->intercept = false;
  auto tunnel = connect(authority_of(origin.port()));
  tunnel->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(::test::status_of(tunnel->read_response()), 200);
  // Flipping the flag mid-tunnel must not change the open tunnel: its second request still goes
  // straight to the origin.
  hooks->intercept = true;  // safe mode switched off while the tunnel is open
  tunnel->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(::test::status_of(tunnel->read_response()), 200);
  EXPECT_EQ(hooks->requests, 1);  // the CONNECT only: the tunnel stayed a pass-through
  auto next = connect(authority_of(origin.port()));
  next->send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(::test::status_of(next->read_response()), 200);
  // The new tunnel is decided under intercept on, so its CONNECT and the request inside it both
  // reach the hooks: 1 + 2 = 3.
  EXPECT_EQ(hooks->requests, 3);  // the second CONNECT and its request
}

// The leaf is minted while the client answers the 200, but only for tunnels that are
// intercepted: those that safe mode passes through, most of a phone's, must not fill the cache
// and push the analytics hosts' leaves out, before or after an intercepted one.
TEST_F(ProxyFixture, OnlyInterceptedTunnelsMintLeaves) {
  auto origin = tls_origin();
  const std::string port = std::to_string(origin.port());
  const std::string origin_ca = ::test::write_temp_file("tunnel-origin-ca.pem", origin_pki.ca_pem);
  // Sets the mode, then trusts whichever CA should verify in that mode: the proxy's when
  // intercepting, the origin's otherwise.
  auto fetch = [&](bool intercept, const std::string& target) {
    hooks->intercept = intercept;
    auto r = ::test::curl(proxy->port(), {"--cacert", intercept ? ca_file : origin_ca,
                                          "https://" + target + "/echo"});
    EXPECT_EQ(r.status, 0) << target << ": " << r.err;
  };
  // Targets that do not resolve: a pass-through just closes.
  auto pass_unresolved = [&](const std::string& target) {
    hooks->intercept = false;
    // The target names do not resolve; with intercept off the tunnel just closes after the 200.
    auto c = connect(target);
    c->send("GET / HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_TRUE(c->wait_closed());
  };
  pass_unresolved("first.test:443");
  fetch(false, "origin.test:" + port);
  // Neither an unresolved pass-through nor a reachable one minted a leaf.
  EXPECT_EQ(authority->cache().size(), 0u);

  fetch(true, "origin.test:" + port);
  // One intercepted fetch adds one leaf, found under "origin.test:" plus the port.
  EXPECT_EQ(authority->cache().size(), 1u);
  EXPECT_TRUE(authority->cache().get("origin.test:" + port));
  fetch(false, "127.0.0.1:" + port);
  pass_unresolved("second.test:443");
  pass_unresolved("third.test:443");
  // Later pass-throughs, to an IP literal and to unresolved names, add nothing, and the first leaf
  // stays cached.
  EXPECT_EQ(authority->cache().size(), 1u);
  EXPECT_FALSE(authority->cache().get("127.0.0.1:" + port));
}
