// Plain HTTP forwarding through the proxy, with curl as the client and the Python origin.
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
