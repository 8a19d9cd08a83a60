// Plain HTTP forwarding through the proxy, with curl as the client and the Python origin.
#include "support/harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <thread>

using nlohmann::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

class Forwarding : public test::OriginSuite {
 protected:
  void SetUp() override { proxy = std::make_unique<test::Proxy>(*rt); }
  void TearDown() override { proxy.reset(); }

  json echo(std::vector<std::string> args) {
    auto r = test::curl(proxy->port(), std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  static std::vector<std::string> names_of(const json& headers, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      std::string n = h[0];
      std::string lower;
      for (char c : n) lower.push_back(static_cast<char>(std::tolower(c)));
      if (lower == name) out.push_back(h[1]);
    }
    return out;
  }

  std::unique_ptr<test::Proxy> proxy;
};

// What the origin's /pattern sends: big-endian 32-bit counters, so that a byte lost, doubled or
// out of place shows wherever it happens.
std::string pattern(std::size_t n) {
  std::string out;
  out.reserve(n + 4);
  for (std::uint32_t i = 0; out.size() < n; ++i)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(i >> shift));
  out.resize(n);
  return out;
}

std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header_value(const std::string& head, const std::string& name) {
  for (const auto& [n, v] : test::header_lines(head))
    if (n == name) return v;
  return {};
}

TEST_F(Forwarding, GetAndPostReachTheOriginInOriginForm) {
  auto get = echo({origin->url("/echo?a=1&b=%7B")});
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["target"], "/echo?a=1&b=%7B");
  EXPECT_EQ(get["version"], "HTTP/1.1");

  auto post = echo({"--data-binary", "hello=world", origin->url("/echo")});
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["body"], "hello=world");
  EXPECT_EQ(names_of(post["headers"], "content-length"), std::vector<std::string>{"11"});
  EXPECT_EQ(proxy->hooks().responses, 2);
  EXPECT_EQ(proxy->hooks().errors, 0);
  EXPECT_EQ(proxy->hooks().uris().front(), origin->url("/echo?a=1&b=%7B"));
}

TEST_F(Forwarding, HostComesFromTheUriAndCookiesAreJoined) {
  auto r = echo({"-H", "Host: elsewhere.example", "-H", "Cookie: a=1", "-H", "Cookie: b=2",
                 origin->url("/echo")});
  auto hosts = names_of(r["headers"], "host");
  EXPECT_EQ(hosts, std::vector<std::string>{"127.0.0.1:" + std::to_string(origin->port())});
  EXPECT_EQ(names_of(r["headers"], "cookie"), std::vector<std::string>{"a=1; b=2"});
}

TEST_F(Forwarding, RequestHeaderCaseIsKeptUpstream) {
  auto r = echo({"-H", "X-MiXeD-Case: v", origin->url("/echo")});
  bool found = false;
  for (const auto& h : r["headers"]) found |= h[0] == "X-MiXeD-Case";
  EXPECT_TRUE(found) << r["headers"].dump();
}

TEST_F(Forwarding, ChunkedAndFixedBodiesBothWays) {
  // Request: chunked upload from a pipe, fixed-length upload from a string.
  auto chunked = test::run_process(
      {"sh", "-c",
       "printf 'abc%.0s' $(seq 1 1000) | curl -sS -x http://127.0.0.1:" +
           std::to_string(proxy->port()) + " -T - -X POST " + origin->url("/count")});
  ASSERT_EQ(chunked.status, 0) << chunked.err;
  EXPECT_EQ(json::parse(chunked.out)["length"], 3000);

  // Many small chunks in one packet reach the origin whole and in order.
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += std::to_string(i) + ",";
  auto many = test::run_process(
      {"python3", "-c",
       "import socket,sys\n"
       "s=socket.create_connection(('127.0.0.1'," +
           std::to_string(proxy->port()) +
           "))\n"
           "body=b''.join(b'%x\\r\\n%s\\r\\n'%(len(p),p) for p in (b'%d,'%i for i in range(300)))\n"
           "s.sendall(b'POST " +
           origin->url("/echo") +
           " HTTP/1.1\\r\\nHost: x\\r\\n"
           "Transfer-Encoding: chunked\\r\\nConnection: close\\r\\n\\r\\n'+body+b'0\\r\\n\\r\\n')\n"
           "out=b''\n"
           "while True:\n"
           "  d=s.recv(65536)\n"
           "  if not d: break\n"
           "  out+=d\n"
           "sys.stdout.write(out.split(b'\\r\\n\\r\\n',1)[1].decode())\n"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(json::parse(many.out)["body"], expected);

  // Response: fixed-length, chunked, chunked with a trailer (dropped), with the framing kept.
  for (std::string query : {"", "&chunked=1", "&chunked=1&trailer=1"}) {
    auto r = test::curl(proxy->port(), {"-D", "-", "-o", "/dev/null", "-w", "%{size_download}",
                                        origin->url("/stream?n=70000" + query)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(query.empty() ? "Content-Length: 70000" : "Transfer-Encoding: chunked"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("70000")) << r.out;
  }
}

TEST_F(Forwarding, KeepAliveReusesBothConnections) {
  auto r = test::curl(proxy->port(),
                      {"-w", "\\n%{num_connects}\\n", origin->url("/echo"), origin->url("/echo")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two bodies, each followed by the number of new connections curl made for it.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[3], "0");
  // The upstream side came from the pool: the origin saw the same client port twice.
  EXPECT_EQ(json::parse(lines[0])["peer_port"], json::parse(lines[2])["peer_port"]);
}

// A client with Nagle on (Python's default) that writes a POST's head and body apart holds the
// body until the head is acknowledged; the origin here writes its head and body apart too. Each
// side acknowledges a part of a message at once, or every request after the connection's first
// few waits for two delayed ACKs (40 ms each).
TEST_F(Forwarding, AMessageWrittenInPartsDoesNotWaitForADelayedAcknowledgement) {
  const auto script = test::write_temp_file("parts.py", R"(
import socket, sys, time
port, origin = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
start = time.monotonic()
for i in range(12):
    s.sendall(f"POST http://{origin}/echo HTTP/1.1\r\nHost: {origin}\r\nContent-Length: 5\r\n\r\n".encode())
    s.sendall(b"hello")
    data = b""
    while not (b"\r\n\r\n" in data and data.endswith(b"}")):
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed")
        data += chunk
    if b'"body": "hello"' not in data:
        sys.exit("wrong answer")
# Held, the eleven requests after the first take at least 0.44 s; answered at once, milliseconds.
took = time.monotonic() - start
print("at once" if took < 0.3 else f"held: {took:.3f} s for twelve")
)");
  auto r = test::run_process({"/usr/bin/python3", script, std::to_string(proxy->port()),
                              "127.0.0.1:" + std::to_string(origin->port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "at once\n");
}

TEST_F(Forwarding, HeadResponsesCarryNoBody) {
  // Two HEADs on one connection: a stray body would break the second.
  auto r = test::curl(proxy->port(), {"-I", origin->url("/echo"), origin->url("/stream?n=9")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Content-Length: 9"), std::string::npos) << r.out;
  EXPECT_EQ(proxy->hooks().responses, 2);
}

TEST_F(Forwarding, UnreachableUpstreamGoesToTheErrorHook) {
  asio::ip::tcp::acceptor a(rt->io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  auto r = test::curl(proxy->port(), {"-D", "-", "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::status_of(r.out), 502);
  EXPECT_EQ(test::body_of(r.out), "");
  EXPECT_EQ(proxy->hooks().errors, 1);
  EXPECT_EQ(proxy->hooks().responses, 0);
}

// Large fixed-length responses go from socket to socket without passing through the proxy's
// buffers. Whatever pieces the origin writes them in, the client gets the origin's bytes
// exactly, and the upstream connection is used again after each.
TEST_F(Forwarding, LargeResponsesArriveExactAndLeaveTheUpstreamReusable) {
  struct Case {
    std::size_t n;
    std::string writes;
  };
  const std::vector<Case> cases = {
      {16383, "piece=1000"},           // below the size that is moved in the kernel
      {16385, "piece=16385"},          // just above it
      {1048579, "piece=65536"},        // loopback's segment size, an odd tail
      {300001, "piece=4099&pause=1"},  // small pieces with gaps: the proxy waits on the origin
      {3000001, "piece=1048576"},      // more than the kernel's pipe holds at once
  };
  std::vector<std::string> args = {"-D", test::write_temp_file("large-heads", "")};
  const std::string heads = args[1];
  std::vector<std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(test::write_temp_file("large-" + std::to_string(i), ""));
    args.insert(args.end(),
                {"-o", files.back(),
                 origin->url("/pattern?n=" + std::to_string(cases[i].n) + "&" + cases[i].writes)});
  }
  auto r = test::curl(proxy->port(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].n);
    const std::string got = file_contents(files[i]);
    ASSERT_EQ(got.size(), cases[i].n);
    EXPECT_TRUE(got == pattern(cases[i].n)) << "the bytes differ";
  }
  // Every response came over the one upstream connection.
  std::string all = file_contents(heads);
  std::vector<std::string> ports;
  for (std::size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    auto end = all.find("\r\n\r\n", at);
    ports.push_back(header_value(all.substr(at, end + 4 - at), "X-Peer-Port"));
  }
  ASSERT_EQ(ports.size(), cases.size()) << all;
  for (const auto& p : ports) EXPECT_EQ(p, ports.front()) << all;
}

// A client that waits before it reads, through a small window: the proxy's writes to it go
// through only in part and it waits for room, with bytes held in between. Nothing is lost or
// doubled, and the next response on the connection follows the first exactly.
TEST_F(Forwarding, ALargeResponseToAClientThatWaitsArrivesExact) {
  const std::size_t n = 6000001;  // more than the socket buffers take
  auto r = test::run_process(
      {"python3", "-c",
       "import socket, sys, time\n"
       "s = socket.socket()\n"
       "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
       "s.settimeout(20)\n"
       "s.connect(('127.0.0.1', " +
           std::to_string(proxy->port()) +
           "))\n"
           "req = b'GET " +
           origin->url("/pattern?n=" + std::to_string(n)) +
           " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'\n"
           "s.sendall(req + req)\n"
           "time.sleep(0.3)\n"
           "got = bytearray()\n"
           "n = " +
           std::to_string(n) +
           "\n"
           "def complete():\n"
           "  first = got.find(b'\\r\\n\\r\\n')\n"
           "  second = got.find(b'\\r\\n\\r\\n', first + 4 + n) if first >= 0 else -1\n"
           "  return second >= 0 and len(got) >= second + 4 + n\n"
           "while not (len(got) >= 2 * n and complete()):\n"
           "  d = s.recv(1 << 20)\n"
           "  if not d: break\n"
           "  got += d\n"
           "sys.stdout.buffer.write(got)\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = pattern(n);
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto head_end = r.out.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    ASSERT_EQ(test::status_of(r.out.substr(at, head_end + 4 - at)), 200);
    ASSERT_GE(r.out.size(), head_end + 4 + n);
    EXPECT_TRUE(r.out.compare(head_end + 4, n, expected) == 0) << "the bytes differ";
    at = head_end + 4 + n;
  }
  EXPECT_EQ(at, r.out.size());
}

// An origin that closes before the length it announced: its client gets what came and sees its
// connection end; the proxy serves the next request as before.
TEST_F(Forwarding, ALargeResponseCutShortEndsOnlyItsClientConnection) {
  const std::string out = test::write_temp_file("cut-short", "");
  auto r = test::curl(proxy->port(),
                      {"-o", out, origin->url("/pattern?n=1000000&cut=300000&piece=65536")});
  EXPECT_EQ(r.status, 18) << r.err;  // curl: partial file
  const std::string got = file_contents(out);
  EXPECT_LE(got.size(), 300000u);
  EXPECT_TRUE(got == pattern(got.size())) << "the bytes that came differ";

  auto next = test::curl(proxy->port(), {"-o", out, origin->url("/pattern?n=200000")});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(file_contents(out) == pattern(200000));
}

// A client that leaves in the middle of a large body: the upstream connection it leaves half
// read is closed, not pooled (the next response would start inside the old body), and the proxy
// goes on. The test process does not ignore SIGPIPE: a write into the gone client must not
// raise it.
TEST_F(Forwarding, AClientLeavingMidBodyLeavesTheUpstreamConnectionUnpooled) {
  std::string first_port;
  {
    test::RawClient c(proxy->port());
    c.send("GET " + origin->url("/pattern?n=8000000&piece=1048576") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string got;
    char buf[65536];
    while (got.size() < 200000) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    first_port = header_value(got.substr(0, got.find("\r\n\r\n") + 4), "X-Peer-Port");
    c.reset();
  }
  std::this_thread::sleep_for(200ms);  // time for the proxy to meet the reset
  const std::string out = test::write_temp_file("after-leaving", "");
  auto next = test::curl(proxy->port(),
                         {"-D", "-", "-o", out, origin->url("/pattern?n=1048576&piece=65536")});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(file_contents(out) == pattern(1048576));
  EXPECT_FALSE(first_port.empty());
  EXPECT_NE(header_value(next.out, "X-Peer-Port"), first_port);
}

// With no descriptors left for a pipe, a large response goes through the proxy's own buffer
// instead, whole.
TEST_F(Forwarding, ALargeResponseWithoutRoomForAPipeIsCopiedWhole) {
  test::RawClient c(proxy->port());
  std::this_thread::sleep_for(100ms);  // the proxy has accepted it
  // Every descriptor but one taken, under a lowered limit: the upstream connection gets it, a
  // pipe cannot be had.
  struct Starved {
    rlimit saved{};
    std::vector<int> taken;
    Starved() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, test::open_descriptors() + 64);
      ::setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      if (!taken.empty()) {
        ::close(taken.back());
        taken.pop_back();
      }
    }
    ~Starved() {
      for (int fd : taken) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  };
  std::string response;
  {
    Starved starved;
    ASSERT_FALSE(starved.taken.empty());
    c.send("GET " + origin->url("/pattern?n=100000") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    response = c.read_response();
  }
  ASSERT_EQ(test::status_of(response), 200) << response.substr(0, 200);
  EXPECT_TRUE(test::body_of(response) == pattern(100000)) << "the bytes differ";
}

}  // namespace
