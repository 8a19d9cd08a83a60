// What leaves the proxy is what came in: request targets, the connection's own headers and the
// message framing, both ways, with a raw origin that shows the bytes it got.
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Writes two lower-case hex digits per byte, high nibble first: "\r\n" becomes "0d0a".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header names of a head, in lower case, with their values.
std::vector<std::pair<std::string, std::string>> fields_of(const std::string& head) {
  std::vector<std::pair<std::string, std::string>> out;
  // Names are lowered so that values_of can match them however either side spelled them; values
  // are kept as given.
  for (const auto& [n, v] : test::header_lines(head)) out.emplace_back(lower(n), v);
  return out;
}

// Every value of the lower-case name, in header order; an empty vector means the field is absent.
std::vector<std::string> values_of(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_of(head))
    if (n == name) out.push_back(v);
  return out;
}

// Serves every tunnel as HTTP.
struct InterceptingHooks : test::RecordingHooks {
  // Returning true for every request makes the proxy parse CONNECT tunnels as HTTP, which the
  // query test needs in order to see the inner request.
  boost::asio::awaitable<bool> decide_interception(kestrine::RequestContext,
                                                   const kestrine::Request&) override {
    co_return true;
  }
};

class Fidelity : public ::testing::Test {
 protected:
  // The runtime and the origin are made once and shared by all tests in the suite; the teardown
  // deletes them in reverse order of creation.
  static void SetUpTestSuite() {
    rt = new test::Runtime(4);
    origin = new test::Origin(test::Origin::script("raw_origin.py"));
  }
  static void TearDownTestSuite() {
    delete origin;
    delete rt;
  }
  // A fresh proxy per test, so no pooled upstream connection or hook record carries over from one
  // test to the next.
  void SetUp() override {
    proxy = std::make_unique<test::Proxy>(*rt, std::make_shared<InterceptingHooks>());
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(origin->port()); }
  std::string url(const std::string& rest) const { return "http://" + authority() + rest; }
  // The answer is hex-coded into the path, so any bytes, CR and LF included, travel in the request
  // target.
  std::string raw_url(std::string_view answer) const { return url("/raw/" + hex(answer)); }

  // One request through the proxy; the response as received.
  std::string exchange(const std::string& request) {
    // Each call opens its own client connection to the proxy.
    test::RawClient c(proxy->port());
    c.send(request);
    return c.read_response();
  }
  // The head the origin received for it.
  std::string origin_head(const std::string& request) {
    auto r = exchange(request);
    EXPECT_EQ(test::status_of(r), 200) << request << "\n" << r;
    // On a non-200 answer the failure is already recorded and an empty head is returned, so
    // callers' prefix checks fail instead of JSON parsing throwing on an error body.
    if (test::status_of(r) != 200) return {};
    return json::parse(test::body_of(r))["head"];
  }

  static inline test::Runtime* rt = nullptr;
  static inline test::Origin* origin = nullptr;
  std::unique_ptr<test::Proxy> proxy;
};

TEST_F(Fidelity, AQueryWithoutAPathGoesOutWithTheRootPath) {
  // Straight, and inside a tunnel served as HTTP.
  auto head = origin_head("GET " + url("?x=1") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  // The target has an authority and a query but no path; sent on in origin form, it must gain "/"
  // before the query.
  EXPECT_TRUE(head.starts_with("GET /?x=1 HTTP/1.1\r\n")) << head;

  test::RawClient c(proxy->port());
  // After the 200 to CONNECT, the same connection carries the tunneled request, whose
  // absolute-form target must be rewritten the same way.
  c.send("CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  ASSERT_EQ(test::status_of(c.read_response()), 200);
  c.send("GET " + url("?y=2") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  auto r = c.read_response();
  ASSERT_EQ(test::status_of(r), 200) << r;
  std::string inner = json::parse(test::body_of(r))["head"];
  EXPECT_TRUE(inner.starts_with("GET /?y=2 HTTP/1.1\r\n")) << inner;
}

TEST_F(Fidelity, TheClientsConnectionHeadersStayWithTheClient) {
  auto head = origin_head("GET " + url("/h") + " HTTP/1.1\r\nHost: " + authority() +
                          "\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Kept: 2\r\n"
                          "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
                          "TE: trailers, deflate\r\nTrailer: X-T\r\nUpgrade: h2c\r\n\r\n");
  // The tokens listed in Connection, the fixed hop-by-hop fields and Keep-Alive are all removed
  // before forwarding.
  for (const char* name :
       {"connection", "x-hop", "keep-alive", "proxy-connection", "trailer", "upgrade"})
    EXPECT_TRUE(values_of(head, name).empty()) << name << "\n" << head;
  // TE is kept, but reduced to "trailers"; its "deflate" goes.
  EXPECT_EQ(values_of(head, "te"), std::vector<std::string>{"trailers"}) << head;
  EXPECT_EQ(values_of(head, "x-kept"), std::vector<std::string>{"2"}) << head;
}

TEST_F(Fidelity, TheOriginsConnectionHeadersAndItsCloseStayUpstream) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Connection: close\r\nTrailer: X-T\r\nUpgrade: h2c\r\nX-Kept: 2\r\n"
      // A second Connection line, after the field it names, counts as much as the first.
      "X-Hop-Named-By-The-Second-Line: 1\r\nConnection: x-hop-named-by-the-second-line\r\n"
      "Content-Length: 2\r\n\r\nok";
  // Two requests at once: the origin's close must not cost the second one.
  test::RawClient c(proxy->port());
  // Both requests go out in one send, pipelined; the first has the origin answer with the raw
  // response above.
  c.send("GET " + raw_url(answer) + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\nGET " +
         url("/second") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  auto first = c.read_response();
  ASSERT_EQ(test::status_of(first), 200) << first;
  EXPECT_EQ(test::body_of(first), "ok");
  // Every hop-by-hop field of the origin's answer, including the one named only by the later
  // Connection line, must be stripped from what the client gets.
  for (const char* name : {"connection", "x-hop", "keep-alive", "proxy-connection", "trailer",
                           "upgrade", "x-hop-named-by-the-second-line"})
    EXPECT_TRUE(values_of(first, name).empty()) << name << "\n" << first;
  EXPECT_EQ(values_of(first, "x-kept"), std::vector<std::string>{"2"});
  // The origin's close ends only the upstream side: the client connection stays open and the
  // second request is answered on it.
  auto second = c.read_response();
  ASSERT_EQ(test::status_of(second), 200) << second;
  std::string head = json::parse(test::body_of(second))["head"];
  EXPECT_TRUE(head.starts_with("GET /second ")) << head;
}

TEST_F(Fidelity, RequestFramingIsTheProxysOwn) {
  const std::string start = "POST " + url("/f") + " HTTP/1.1\r\nHost: " + authority() + "\r\n";
  struct Case {
    const char* label;
    std::string framing;  // header lines
    std::string body;     // as sent
    int status;
    // The Content-Length and Transfer-Encoding values the origin received; empty when that field
    // must be absent.
    std::vector<std::string> length, coding;  // what the origin got
  };
  // Ambiguous framing (differing lengths, an empty coding, a coding before chunked, chunked twice,
  // or both headers) must get 400. Accepted forms reach the origin with a single framing header.
  const Case cases[] = {
      {"a list of equal lengths is one length", "Content-Length: 2, 2\r\n", "ab", 200, {"2"}, {}},
      {"repeated equal lengths are one length",
       "Content-Length: 2\r\nContent-Length: 2\r\n",
       "ab",
       200,
       {"2"},
       {}},
      {"chunked goes out chunked alone",
       "Transfer-Encoding: chunked\r\n",
       "2\r\nab\r\n0\r\n\r\n",
       200,
       {},
       {"chunked"}},
      {"differing lengths", "Content-Length: 2, 3\r\n", "abc", 400, {}, {}},
      {"a trailing empty coding",
       "Transfer-Encoding: chunked,\r\n",
       "2\r\nab\r\n0\r\n\r\n",
       400,
       {},
       {}},
      {"a coding before chunked",
       "Transfer-Encoding: gzip, chunked\r\n",
       "2\r\nab\r\n0\r\n\r\n",
       400,
       {},
       {}},
      {"chunked twice",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "2\r\nab\r\n0\r\n\r\n",
       400,
       {},
       {}},
      {"both headers",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
       "2\r\nab\r\n0\r\n\r\n",
       400,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = exchange(start + c.framing + "\r\n" + c.body);
    ASSERT_EQ(test::status_of(r), c.status) << r;
    // A refused request has no origin reply to inspect.
    if (c.status != 200) continue;
    auto got = json::parse(test::body_of(r));
    std::string head = got["head"];
    // In every accepted case the origin gets the body "ab", whether it came chunked or with a
    // length.
    EXPECT_EQ(got["body"], "ab");
    EXPECT_EQ(values_of(head, "content-length"), c.length) << head;
    EXPECT_EQ(values_of(head, "transfer-encoding"), c.coding) << head;
  }
}

TEST_F(Fidelity, ASecondRequestHiddenInAChunkedListNeverReachesTheOrigin) {
  // Placed after the terminating zero chunk, this would be taken as a second request if the
  // malformed "chunked," header were accepted.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n";
  auto r = exchange("POST " + url("/front") + " HTTP/1.1\r\nHost: " + authority() +
                    "\r\nTransfer-Encoding: chunked,\r\n\r\n" + "0\r\n\r\n" + smuggled);
  EXPECT_EQ(test::status_of(r), 400) << r;
  // The origin's /log is fetched over a separate connection and must not mention the smuggled
  // path.
  auto log = exchange("GET " + url("/log") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  EXPECT_EQ(test::body_of(log).find("/smuggled"), std::string::npos) << log;
}

TEST_F(Fidelity, ResponseFramingIsTheProxysOwn) {
  struct Case {
    const char* label;
    std::string answer;
    int status;
    std::vector<std::string> length;
  };
  // Bad framing from the origin yields 502 to the client rather than 400.
  const Case cases[] = {
      {"a list of equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", 200, {"2"}},
      {"repeated equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       200,
       {"2"}},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", 502, {}},
      {"a coding before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       502,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r =
        exchange("GET " + raw_url(c.answer) + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
    ASSERT_EQ(test::status_of(r), c.status) << r;
    if (c.status != 200) continue;
    // Equal lengths collapse into one Content-Length value, "2".
    EXPECT_EQ(values_of(r, "content-length"), c.length) << r;
    EXPECT_EQ(test::body_of(r), "ok");
  }
}

TEST_F(Fidelity, APostLostOnAStalePooledConnectionIsSentAgain) {
  // The first answer leaves a pooled connection that the origin resets a little later.
  test::RawClient c(proxy->port());
  c.send("GET " + url("/first?rst=300") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  ASSERT_EQ(test::status_of(c.read_response()), 200);
  // The POST takes that connection while it is still open and waits for its body; by the time
  // the body comes, the connection is gone, and nothing of the request has left the proxy.
  c.send("POST " + url("/again") + " HTTP/1.1\r\nHost: " + authority() +
         "\r\nContent-Length: 5\r\n\r\n");
  // One second lets the origin's reset land while the proxy holds the POST head and waits for its
  // body.
  std::this_thread::sleep_for(1s);
  c.send("hello");
  auto r = c.read_response();
  // Since nothing of this POST had left the proxy when the pooled connection died, it must reach
  // the origin whole, head and body.
  ASSERT_EQ(test::status_of(r), 200) << r;
  auto got = json::parse(test::body_of(r));
  EXPECT_EQ(got["body"], "hello");
  EXPECT_TRUE(std::string(got["head"]).starts_with("POST /again ")) << got["head"];

  // A request that went out before the connection failed may have been acted on: it is not
  // sent twice.
  c.send("POST " + url("/drop") + " HTTP/1.1\r\nHost: " + authority() +
         "\r\nContent-Length: 5\r\n\r\nhello");
  // This POST is expected to fail with 502, and the log below must show it reached the origin
  // exactly once.
  EXPECT_EQ(test::status_of(c.read_response()), 502);
  auto log = exchange("GET " + url("/log") + " HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n");
  auto lines = test::body_of(log);
  std::size_t drops = 0;
  // Counts each "/drop" in the log; searching again from at + 1 moves past the match just found.
  for (auto at = lines.find("/drop"); at != std::string::npos; at = lines.find("/drop", at + 1))
    ++drops;
  EXPECT_EQ(drops, 1u) << lines;
}

}  // namespace
