/*
 * Tests the proxy's two hooks, first alone and then inside a running proxy. decide_interception
 * takes a CaptureState and a CONNECT request and says whether the tunnel is opened up. With safe
 * mode off every tunnel is; with it on, only tunnels to analytics hosts, judged by the first Host
 * field or else the target. It reads safe_mode only after taking the state's lock. handle_response
 * undoes content codings and drops headers made stale, turns an unsupported coding into a bare
 * 502, and passes on bodies that fail before any decoded byte went out. The last test runs both
 * hooks in a kestrine proxy with a test CA, a loopback-only resolver and a Python origin, driving
 * curl through CONNECT tunnels.
 */
#include "proxy/interception.hpp"

#include <kestrine/certificate_authority.hpp>
#include <kestrine/message.hpp>
#include <kestrine/server.hpp>
#include <kestrine/upstream_client.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace orvalis::proxy;
using asio::ip::tcp;
using kestrine::Request;

namespace {

// Runs one coroutine to completion on its own io_context; the future's get rethrows anything the
// coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

// The target becomes the URI and each entry a Host field, in order; an empty list leaves the
// request without Host.
Request connect_request(std::string target, std::vector<std::string> hosts) {
  Request r;
  r.method = "CONNECT";
  r.uri = std::move(target);
  for (auto& h : hosts) r.headers.append("Host", std::move(h));
  return r;
}

// Each call gets a fresh state and a default RequestContext.
bool decide(bool safe_mode, const Request& connect) {
  CaptureState state(safe_mode);
  return run(decide_interception(state, {}, connect));
}

}  // namespace

// Listed hosts and their subdomains match in any case, with the port ignored, but a mere suffix
// such as google.com does not. Only the first Host counts, and it beats the target. A Host that is
// empty or holds a non-readable byte (tab is readable) is ignored and the target decides. An
// absolute-form target is judged by its host, never its path.
TEST(DecideInterception, SafeModeOnInterceptsOnlyHostsNamingAnAnalyticsHost) {
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::string> hosts;
    bool intercepted;
  };
  // The std::string wrapper makes the embedded control byte part of the value.
  const std::string unreadable_first = std::string("app-measurement.com\x01:443");
  const Case cases[] = {
      {"third Firebase host with port",
       "app-analytics-services-att.com:443",
       {"app-analytics-services-att.com:443"},
       true},
      {"unrelated host", "example.org:443", {"example.org:443"}, false},
      {"upper-case listed host", "APP-MEASUREMENT.COM:443", {"APP-MEASUREMENT.COM:443"}, true},
      {"mixed-case subdomain", "WWW.Google-Analytics.com:443", {}, true},
      {"subdomain of the collection host",
       "www.google-analytics.com:443",
       {"www.google-analytics.com:443"},
       true},
      {"app host", "analytics.google.com:443", {"analytics.google.com:443"}, true},
      {"first Adobe domain", "corp.sc.omtrdc.net:443", {"corp.sc.omtrdc.net:443"}, true},
      {"second Adobe domain", "metrics.2o7.net:443", {"metrics.2o7.net:443"}, true},
      {"hosted Snowplow collector", "com-acme.collector.snplow.net:443", {}, true},
      {"hosted Snowplow collector in capitals", "Collector.SNPLOW.net:443", {}, true},
      {"a Snowplow collector on its own domain", "sp.example.org:443", {}, false},
      {"a suffix of a listed host is not enough", "google.com:443", {"google.com:443"}, false},
      {"only the first Host header counts",
       "example.org:443",
       {"example.org:443", "app-measurement.com:443"},
       false},
      {"the Host header wins over the target",
       "app-measurement.com:443",
       {"example.org:443"},
       false},
      {"tab counts as readable", "example.org:443", {"app-measurement.com\t"}, true},
      {"no Host: the target decides (listed)", "app-measurement.com:443", {}, true},
      {"no Host: the target decides (unrelated)", "example.org:443", {}, false},
      {"unreadable Host: the target decides", "example.org:443", {unreadable_first}, false},
      {"unreadable Host, listed target", "app-measurement.com:443", {"x\x80y"}, true},
      {"empty Host: the target decides", "app-measurement.com:443", {""}, true},
      {"absolute-form target without Host", "https://app-measurement.com:443/", {}, true},
      {"a listed name in the path of a target is not the host",
       "https://example.org/app-measurement.com",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide(true, connect_request(c.target, c.hosts)), c.intercepted);
  }
}

// With safe mode off even a missing Host, an empty target or an unreadable Host is intercepted.
TEST(DecideInterception, SafeModeOffInterceptsEveryTunnel) {
  EXPECT_TRUE(decide(false, connect_request("example.org:443", {"example.org:443"})));
  EXPECT_TRUE(decide(false, connect_request("example.org:443", {})));
  EXPECT_TRUE(decide(false, connect_request("", {std::string("\x7f")})));
}

// The first coroutine keeps the guard in `held`, so the lock stays taken after run returns. A
// decision spawned then must stay pending. Once the guard is released it reads the safe_mode
// written while the lock was held and intercepts.
TEST(DecideInterception, WaitsForTheCaptureLockAndReadsSafeModeUnderIt) {
  asio::io_context io;
  CaptureState state(true);
  const Request connect = connect_request("example.org:443", {"example.org:443"});
  std::optional<AsyncMutex::Guard> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await state.lock.lock()); },
      asio::detached);
  io.run();
  // run returned because the context ran out of work; restart is required before it can run again.
  io.restart();
  ASSERT_TRUE(held.has_value());

  auto decision = asio::co_spawn(io, decide_interception(state, {}, connect), asio::use_future);
  // 20 ms is ample for an unblocked decision, so a timeout here shows it is waiting on the lock.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(decision.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The holder switches safe mode off before it lets go: the waiting tunnel sees the new value.
  state.safe_mode = false;
  held.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(decision.get());
}

// --- Response hook ---------------------------------------------------------------------------

namespace {

using kestrine::Response;

// 12 × "screen_view" in a JSON object, brotli-compressed.
const std::string kPlainJson =
    R"({"events":["screen_view","screen_view","screen_view","screen_view","screen_view",)"
    R"("screen_view","screen_view","screen_view","screen_view","screen_view","screen_view",)"
    R"("screen_view"],"n":1})";
const unsigned char kBrotliJson[] = {
    0xa1, 0xc8, 0x05, 0x40, 0xe3, 0x38, 0x70, 0xf7, 0x5b, 0x5c, 0x04, 0x0a, 0xb6,
    0xb7, 0x11, 0x2a, 0x3d, 0x45, 0xbe, 0xf6, 0x3a, 0x66, 0xcb, 0xad, 0x4f, 0xea,
    0xb0, 0x74, 0x81, 0x43, 0x0e, 0x5c, 0xbf, 0x73, 0x80, 0x51, 0x64, 0x58, 0x0d,
    0x40, 0xf9, 0xb0, 0x7c, 0xb2, 0x14, 0x0d, 0xbb, 0x4f, 0xc2, 0x16, 0x0c};
// Built with an explicit length because the bytes may include zeros.
const std::string kBrotli(reinterpret_cast<const char*>(kBrotliJson), sizeof kBrotliJson);

// What the client would get after the hook: status, header fields in order, the collected body,
// and the error if the body stream broke off.
struct Delivered {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> body_error;
};

// Builds a 200 upstream response with the given fields in order, runs handle_response, then drains
// the body so that decode failures surface as body_error.
Delivered respond(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Response upstream;
  upstream.status = 200;
  for (auto& [n, v] : headers) upstream.headers.append(n, v);
  upstream.body = kestrine::Body::from_string(std::move(body));
  return run([&]() -> asio::awaitable<Delivered> {
    Response out = co_await handle_response({}, std::move(upstream));
    Delivered d;
    d.status = out.status;
    for (const auto& f : out.headers) d.headers.emplace_back(f.name, f.value);
    auto collected = co_await kestrine::collect_body(out.body);
    d.body = std::move(collected.data);
    d.body_error = std::move(collected.error);
    co_return d;
  }());
}

using Fields = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// With no coding, nothing changes. After decoding, Content-Encoding and the now stale
// Content-Length go and other fields stay. "identity" alone is removed the same way. A zero-length
// gzip body keeps its coding field but still loses its length.
TEST(HandleResponse, UndoesCodingsAndDropsTheHeadersThatNoLongerHold) {
  struct Case {
    const char* what;
    Fields headers;
    std::string body;
    Fields expect_headers;
    std::string expect_body;
  };
  const Case cases[] = {
      {"no coding: untouched",
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "plain",
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "plain"},
      {"brotli with a length",
       {{"Content-Type", "application/json"},
        {"Content-Encoding", "br"},
        {"Content-Length", std::to_string(kBrotli.size())}},
       kBrotli,
       {{"Content-Type", "application/json"}},
       kPlainJson},
      {"identity only",
       {{"Content-Encoding", "identity"}, {"Content-Length", "4"}, {"X-Kept", "1"}},
       "same",
       {{"X-Kept", "1"}},
       "same"},
      {"gzip with length 0 keeps its coding header",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "0"}},
       "",
       {{"Content-Encoding", "gzip"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = respond(c.headers, c.body);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.headers, c.expect_headers);
    EXPECT_EQ(d.body, c.expect_body);
    EXPECT_FALSE(d.body_error.has_value());
  }
}

// The whole upstream response is replaced: status 502, no header fields at all and an empty body.
TEST(HandleResponse, AnUnsupportedCodingBecomesA502WithNothingElse) {
  auto d =
      respond({{"Content-Encoding", "compress"}, {"Content-Length", "3"}, {"X-A", "b"}}, "abc");
  EXPECT_EQ(d.status, 502);
  EXPECT_TRUE(d.headers.empty());
  EXPECT_EQ(d.body, "");
}

// A body the decoder cannot start on goes on as it came, coding and length and all; one that
// fails after decoded bytes went out is broken off there; an empty one decodes to empty.
TEST(HandleResponse, ABodyThatFailsToDecodeGoesOnUndecodedUntilDecodedBytesWentOut) {
  // 10,000 decoded bytes whose gzip trailer is missing.
  const unsigned char cut_gzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc6, 0x49, 0x0d, 0x00,
      0x20, 0x0c, 0x00, 0x30, 0x4b, 0xe3, 0x18, 0x03, 0xff, 0xc6, 0xd0, 0xb1, 0xa4, 0x7d, 0x35,
      0xc6, 0x5c, 0x3b, 0x4f, 0xdd, 0x17, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x6d, 0xf7, 0x01};
  // Explicit length, as the gzip bytes contain zeros.
  const std::string cut(reinterpret_cast<const char*>(cut_gzip), sizeof cut_gzip);
  // A genuine brotli start followed by text the decoder cannot accept.
  const std::string corrupt = kBrotli.substr(0, 20) + "garbage-garbage";
  std::string decimal;
  // 1000 × 10 digits, 10,000 bytes, is the full output the broken-off row is compared against.
  for (int i = 0; i < 1000; ++i) decimal += "0123456789";
  struct Case {
    const char* what;
    Fields headers;
    std::string body;
    Fields expect_headers;
    std::string expect_body;
    bool broken_off;
  };
  const Case cases[] = {
      {"corrupt from the start: as it came",
       {{"X-A", "b"},
        {"Content-Encoding", "br"},
        {"Content-Length", std::to_string(corrupt.size())}},
       corrupt,
       {{"X-A", "b"},
        {"Content-Encoding", "br"},
        {"Content-Length", std::to_string(corrupt.size())}},
       corrupt,
       false},
      {"raw deflate labelled deflate: as it came",
       {{"Content-Encoding", "deflate"}},
       "\xab\x56\xca\xcf\x56\xb2\x02\x00",
       {{"Content-Encoding", "deflate"}},
       "\xab\x56\xca\xcf\x56\xb2\x02\x00",
       false},
      {"empty, without a length: empty",
       {{"Content-Encoding", "gzip"}, {"X-A", "b"}},
       "",
       {{"X-A", "b"}},
       "",
       false},
      {"failing after decoded bytes: broken off there",
       {{"Content-Encoding", "gzip"}},
       cut,
       {},
       decimal,
       true},
  };
  // The broken-off row checks only for a non-empty prefix, since how much is decoded before the
  // failure is not fixed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = respond(c.headers, c.body);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.headers, c.expect_headers);
    EXPECT_EQ(d.body_error.has_value(), c.broken_off);
    if (c.broken_off)
      EXPECT_TRUE(c.expect_body.starts_with(d.body) && !d.body.empty()) << d.body.size();
    else
      EXPECT_EQ(d.body, c.expect_body);
  }
}

// --- Both hooks in a running proxy ------------------------------------------------------------

namespace {

// Captures only the command's stdout (callers add 2>&1 where needed), ignores its exit status and
// gives an empty string if popen fails.
std::string run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A missing or unreadable file yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A throwaway folder for the test CA and the origin.
struct TempDir {
  // The process id in the name keeps concurrent test processes apart; removal uses the error_code
  // overload so the destructor cannot throw.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("orvalis-interception-" + std::to_string(::getpid()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Gives plain string paths, ready to splice into shell commands.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// The application's decision and response hooks over a capture state; counts the requests that
// reach the request hook from inside tunnels.
struct CaptureHooks final : kestrine::HttpHooks, kestrine::MessageHooks {
  // Starts in safe mode and is shared, so the test can flip safe_mode on the live proxy.
  SharedCaptureState state = std::make_shared<CaptureState>(true);
  // Atomic because the hooks run on four io threads at once.
  std::atomic<int> inner_requests{0};

  asio::awaitable<kestrine::RequestDecision> handle_request(kestrine::RequestContext,
                                                            Request request) override {
    // CONNECT requests are not counted; here every other request reaching the hook comes from
    // inside an intercepted tunnel.
    if (request.method != "CONNECT") ++inner_requests;
    co_return kestrine::ForwardRequest{std::move(request)};
  }
  asio::awaitable<bool> decide_interception(kestrine::RequestContext ctx,
                                            const Request& connect) override {
    co_return co_await orvalis::proxy::decide_interception(*state, ctx, connect);
  }
  asio::awaitable<Response> handle_response(kestrine::RequestContext ctx,
                                            Response response) override {
    co_return co_await orvalis::proxy::handle_response(ctx, std::move(response));
  }
  asio::awaitable<std::optional<kestrine::WsMessage>> inspect_websocket_message(
      kestrine::MessageDirection, kestrine::WsMessage message) override {
    // WebSocket messages are passed on unchanged.
    co_return message;
  }
};

// The proxy on loopback, every host name answered with 127.0.0.1, and a Python origin that
// serves the brotli body on /brotli.
class RunningProxy {
 public:
  // Order matters: openssl makes the CA, the key is converted to PKCS#8 DER and the certificate to
  // DER for CertAuthority, and the origin is started. The resolver sends every name to loopback,
  // so hosts such as example.org reach the Python origin. The listener is bound to port 0 to get a
  // free port, and the proxy coroutine is spawned and served by four threads.
  RunningProxy() : shutdown_(std::make_shared<asio::steady_timer>(io_)) {
    // The test CA, made by openssl itself.
    run_shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 "
        "-days 2 -subj /CN=Interception-Test-CA -keyout " +
        dir_ / "ca.key" + " -out " + dir_ / "ca.pem" +
        " 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in " + dir_ / "ca.key" +
        " -outform DER -out " + dir_ / "ca.key.der" + " && openssl x509 -in " + dir_ / "ca.pem" +
        " -outform DER -out " + dir_ / "ca.der");
    auto ca = std::make_shared<kestrine::CertAuthority>(read_file(dir_ / "ca.key.der"),
                                                        read_file(dir_ / "ca.der"));
    start_origin();

    auto names = std::make_shared<AnyNameIsLoopback>();
    kestrine::HttpClientOptions options;
    options.resolver = names;
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    kestrine::ProxyBuilder b;
    b.with_listener(std::move(acceptor))
        .with_client(kestrine::HttpClient::create(io_.get_executor(), std::move(options)))
        .with_ca(ca)
        .with_http_hooks(hooks)
        .with_message_hooks(hooks)
        .with_graceful_shutdown(wait_for_cancel(shutdown_));
    // done_ completes with the proxy's result once the graceful-shutdown awaitable has finished.
    done_ = asio::co_spawn(io_, std::move(b).run(), asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The cancel is posted so the timer is touched on its own context. The proxy then gets up to 10
  // s to wind down before the threads are stopped and joined, and the origin is killed last.
  ~RunningProxy() {
    asio::post(io_, [t = shutdown_] { t->cancel(); });
    done_.wait_for(std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
    if (origin_pid_ > 0) ::kill(origin_pid_, SIGTERM);
    if (origin_) ::pclose(origin_);
  }

  // curl through a CONNECT tunnel with plain HTTP inside: head and body as received.
  std::string fetch_through_tunnel(const std::string& host) {
    return run_shell("curl -sS --max-time 20 -D - -p -x http://127.0.0.1:" + std::to_string(port_) +
                     " http://" + host + ":" + std::to_string(origin_port_) + "/brotli 2>&1");
  }

  std::shared_ptr<CaptureHooks> hooks = std::make_shared<CaptureHooks>();

 private:
  // A parameter, not a lambda capture: the coroutine outlives the expression that made it.
  static asio::awaitable<void> wait_for_cancel(std::shared_ptr<asio::steady_timer> t) {
    // A timer that never expires completes only when cancelled; redirect_error swallows the
    // resulting operation_aborted, so the coroutine returns normally and signals shutdown.
    t->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  struct AnyNameIsLoopback final : kestrine::Resolver {
    // The name is ignored; only the requested port is kept.
    asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string, std::uint16_t port) override {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    }
  };

  // The script prints its pid and port on one line and then serves. exec makes the popen shell
  // become python, so the printed pid is the process to kill, and its parent is the test process
  // its watcher checks. If the two values cannot be read, construction throws.
  void start_origin() {
    std::ofstream(dir_ / "body.br", std::ios::binary) << kBrotli;
    std::ofstream(dir_ / "origin.py") << R"(
import http.server, os, sys, threading, time
body = open(sys.argv[1], "rb").read()
parent = os.getppid()
def watch():
    # Gone with the test, even when it dies without stopping us.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=watch, daemon=True).start()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Encoding", "br")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(os.getpid(), s.server_address[1], flush=True)
s.serve_forever()
)";
    origin_ = ::popen(
        ("exec /usr/bin/python3 " + dir_ / "origin.py" + " " + dir_ / "body.br").c_str(), "r");
    if (!origin_ || std::fscanf(origin_, "%d %hu", &origin_pid_, &origin_port_) != 2)
      throw std::runtime_error("origin did not start");
  }

  // dir_ is declared before the other private members, so it exists before the constructor body
  // runs and is removed after everything declared later.
  TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<asio::steady_timer> shutdown_;
  unsigned short port_ = 0;
  FILE* origin_ = nullptr;
  int origin_pid_ = -1;
  unsigned short origin_port_ = 0;
  std::future<std::optional<kestrine::ProxyError>> done_;
  std::vector<std::thread> threads_;
};

}  // namespace

// For each row, safe mode is set, inner requests are counted around one fetch, and the output is
// split into head and body. With interception there must be exactly one inner request and a
// decoded body without coding or length headers; without it, no inner request and the origin's
// brotli bytes with their header.
TEST(InterceptionThroughTheProxy,
     SafeModePassesOtherHostsThroughAndInterceptedBodiesArriveDecoded) {
  RunningProxy proxy;
  struct Case {
    bool safe_mode;
    const char* host;
    bool intercepted;
  };
  const Case cases[] = {
      {true, "app-measurement.com", true}, {true, "www.google-analytics.com", true},
      {true, "example.org", false},        {true, "APP-MEASUREMENT.COM", true},
      {false, "example.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.safe_mode ? " in safe mode" : ""));
    proxy.hooks->state->safe_mode = c.safe_mode;  // no request is running: nobody holds the lock
    const int before = proxy.hooks->inner_requests;
    const std::string got = proxy.fetch_through_tunnel(c.host);
    // rfind, because the output holds the proxy's CONNECT reply head before the origin's head.
    const auto split = got.rfind("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << got;
    const std::string head = got.substr(0, split);
    const std::string body = got.substr(split + 4);
    std::string lower_head = head;
    // Header names are compared in lower case, whatever case the proxy or origin uses.
    for (char& ch : lower_head)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(proxy.hooks->inner_requests - before, c.intercepted ? 1 : 0);
    if (c.intercepted) {
      EXPECT_EQ(body, kPlainJson);
      EXPECT_EQ(lower_head.find("content-encoding"), std::string::npos) << head;
      EXPECT_EQ(lower_head.find("content-length"), std::string::npos) << head;
    } else {
      EXPECT_EQ(body, kBrotli);  // untouched: the origin's own bytes and headers
      EXPECT_NE(lower_head.find("content-encoding: br"), std::string::npos) << head;
    }
  }
}
