// HTTP/2 serving, with real clients (nghttp, python3-h2): listener connections opened with the
// preface, tunnel streams (plain and TLS), flow control both ways, CONNECT streams, the drain
// and protocol errors.
#include "support/harness.hpp"
#include "support/tls_test_pki.hpp"

#include <kestrine/certificate_authority.hpp>
#include <kestrine/server.hpp>

#include "stream.hpp"
#include "tunnel_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

constexpr int protocol_error = 1;
constexpr int frame_size_error = 6;
constexpr int refused_stream = 7;
constexpr int max_stream_window = 65535;  // the python peer's initial stream window

// Records what reached the request hook and how many requests were in flight at once. A
// request whose URI contains "hold" waits, its body unread, until another response passes (or
// 10 s have gone by); one with "park" waits 1 s and is answered 200 without going upstream.
// Every tunnel is intercepted.
class Hooks : public test::RecordingHooks {
 public:
  std::atomic<int> inflight{0};
  std::atomic<int> max_inflight{0};
  std::vector<kestrine::HttpVersion> versions;
  std::atomic<bool> released_by_response{false};

  asio::awaitable<kestrine::RequestDecision> handle_request(kestrine::RequestContext ctx,
                                                            kestrine::Request request) override {
    {
      std::lock_guard l(m);
      versions.push_back(request.version);
    }
    int now = ++inflight;
    int seen = max_inflight;
    while (now > seen && !max_inflight.compare_exchange_weak(seen, now)) {
    }
    if (request.uri.find("park") != std::string::npos) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      --inflight;
      kestrine::Response r;
      r.body = kestrine::Body::from_string("parked");
      co_return kestrine::Respond{std::move(r)};
    }
    if (request.uri.find("hold") != std::string::npos) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        std::chrono::seconds(10));
      {
        std::lock_guard l(m);
        hold = timer;
      }
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) released_by_response = true;
    }
    auto decision = co_await RecordingHooks::handle_request(ctx, std::move(request));
    if (std::holds_alternative<kestrine::Respond>(decision)) --inflight;
    co_return decision;
  }
  asio::awaitable<bool> decide_interception(kestrine::RequestContext,
                                            const kestrine::Request&) override {
    ++interceptions;
    co_return true;
  }
  asio::awaitable<kestrine::Response> handle_response(kestrine::RequestContext ctx,
                                                      kestrine::Response response) override {
    --inflight;
    std::shared_ptr<asio::steady_timer> timer;
    {
      std::lock_guard l(m);
      timer = std::exchange(hold, nullptr);
    }
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    co_return co_await RecordingHooks::handle_response(ctx, std::move(response));
  }

 private:
  std::shared_ptr<asio::steady_timer> hold;
};

class Http2 : public test::OriginSuite {
 protected:
  void SetUp() override {
    hooks = std::make_shared<Hooks>();
    proxy = std::make_unique<test::Proxy>(*rt, hooks);
  }
  void TearDown() override { proxy.reset(); }

  static std::string authority() { return "127.0.0.1:" + std::to_string(origin->port()); }

  // nghttp with prior knowledge; requests name the origin as their :authority.
  static test::ProcessResult nghttp(unsigned short port, std::vector<std::string> paths,
                                    std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {"nghttp", "-t", "30", "-H", ":authority: " + authority()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    for (auto& p : paths) argv.push_back("http://127.0.0.1:" + std::to_string(port) + p);
    return test::run_process(argv);
  }

  // Runs a plan of the python peer (support/h2_peer.py) and returns its results: over TLS with
  // `cafile`, inside a tunnel to `connect` with that as well.
  static json peer(unsigned short port, const json& plan, const std::string& cafile = "",
                   const std::string& connect = "") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ORVALIS_TEST_DIR) + "/support/h2_peer.py",
                                     std::to_string(port), plan.dump()};
    if (!cafile.empty()) argv.push_back(cafile);
    if (!connect.empty()) argv.push_back(connect);
    auto r = test::run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json::array();
  }
  // Plan pieces: a stream to the origin, and steps.
  static json get(const std::string& path, json extra = json::object()) {
    json s = {{"method", "GET"}, {"path", path}, {"authority", authority()}};
    s.update(extra);
    return s;
  }
  static json post(const std::string& path, long long body_size, json extra = json::object()) {
    extra["method"] = "POST";
    extra["body_size"] = body_size;
    return get(path, std::move(extra));
  }
  static json requests(std::vector<json> streams) {
    return {{"op", "requests"}, {"streams", json(std::move(streams))}};
  }
  static json step(const std::string& op, json extra = json::object()) {
    extra["op"] = op;
    return extra;
  }
  static json plan(std::vector<json> steps) { return json(std::move(steps)); }
  // The origin's answer to /count or /echo in a stream's result.
  static json answer(const json& result) { return json::parse(result["body"].get<std::string>()); }

  // Serves one accepted loopback connection with serve_stream, as an intercepted tunnel would;
  // with `tls`, over a TLS stream that settles on "http/1.1" by ALPN, as the tunnel's does.
  struct Tunnel {
    unsigned short port = 0;
    std::future<boost::system::error_code> done;
    std::string cafile;
  };
  Tunnel open_tunnel(const std::string& scheme, const std::string& connect_authority,
                     bool tls = false) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt->io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Tunnel t;
    t.port = acceptor->local_endpoint().port();
    std::shared_ptr<ssl::context> ctx;
    if (tls) {
      auto pki = test::make_test_pki({"127.0.0.1"});
      ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
      ctx->use_certificate_chain(asio::buffer(pki.leaf_pem));
      ctx->use_private_key(asio::buffer(pki.leaf_key_pem), ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(
          ctx->native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) -> int {
            static const unsigned char http11[] = "\x08http/1.1";
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, http11, sizeof http11 - 1, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
      t.cafile = test::write_temp_file("h2-tunnel-ca.pem", pki.ca_pem);
    }
    t.done = asio::co_spawn(rt->io(),
                            serve_one(acceptor, ctx, proxy->context(), scheme, connect_authority),
                            asio::use_future);
    return t;
  }
  static asio::awaitable<boost::system::error_code> serve_one(
      std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<ssl::context> ctx,
      kestrine::ProxyContext pctx, std::string scheme, std::string connect_authority) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    std::unique_ptr<kestrine::detail::ByteStream> stream;
    if (ctx) {
      ssl::stream<asio::ip::tcp::socket> tls_stream(std::move(socket), *ctx);
      co_await tls_stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      stream = kestrine::detail::make_byte_stream(std::move(tls_stream));
    } else {
      stream = kestrine::detail::make_byte_stream(std::move(socket));
    }
    co_return co_await kestrine::detail::serve_stream(pctx, std::move(stream), scheme,
                                                      connect_authority);
  }

  std::shared_ptr<Hooks> hooks;
  std::unique_ptr<test::Proxy> proxy;
};

// [[name, value]]: spelled out, since nlohmann reads {{"a", "b"}} as an object.
json fields(std::initializer_list<std::pair<std::string, std::string>> list) {
  json out = json::array();
  for (const auto& [k, v] : list) out.push_back(json::array({k, v}));
  return out;
}

const json* find_header(const json& result, const std::string& name) {
  for (const auto& h : result["headers"])
    if (h[0] == name) return &h[1];
  return nullptr;
}

TEST_F(Http2, ListenerRequestsKeepTheirUrisAndGoUpstreamAsHttp11) {
  auto r = nghttp(proxy->port(), {"/headers"}, {"-v"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("hi"), std::string::npos);
  // Header names arrive in lower case, as HTTP/2 requires of them.
  EXPECT_NE(r.out.find("content-type: text/plain"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x-mixed-case: 1"), std::string::npos) << r.out;
  r = nghttp(proxy->port(), {"/echo?q=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto echo = json::parse(r.out);
  EXPECT_EQ(echo["version"], "HTTP/1.1");
  EXPECT_EQ(echo["target"], "/echo?q=1");

  auto uris = hooks->uris();
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(uris, (std::vector<std::string>{"http://" + authority() + "/echo?q=1",
                                            "http://" + authority() + "/headers"}));
  std::lock_guard l(hooks->m);
  for (auto v : hooks->versions) EXPECT_EQ(v, kestrine::HttpVersion::Http2);
}

TEST_F(Http2, StreamsOfOneConnectionRunConcurrently) {
  // (Five: the origin's listen backlog.)
  std::vector<json> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(get("/slow?ms=300&i=" + std::to_string(i)));
  auto out = peer(proxy->port(), plan({requests(streams)}));
  ASSERT_EQ(out.size(), 1u);
  for (const auto& s : out[0]) {
    EXPECT_EQ(s["status"], 200);
    EXPECT_EQ(s["body"], "slow done");
  }
  EXPECT_EQ(hooks->max_inflight.load(), 5);
}

TEST_F(Http2, LargeBodiesStreamBothWaysUnderFlowControl) {
  constexpr long long down = 32LL << 20, up = 16LL << 20;
  auto r = test::run_process({"sh", "-c",
                              "nghttp -t 60 -H ':authority: " + authority() +
                                  "' 'http://127.0.0.1:" + std::to_string(proxy->port()) +
                                  "/stream?n=" + std::to_string(down) + "' | wc -c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::stoll(r.out), down);

  auto file = test::write_temp_file("h2-upload.bin", std::string(up, '\0'));
  r = nghttp(proxy->port(), {"/count"}, {"-d", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["length"], up);

  // Without a length the body goes upstream chunked; with one, as announced.
  auto out = peer(proxy->port(),
                  plan({requests({post("/count", 3 << 20),
                                  post("/count", 100000,
                                       {{"headers", fields({{"content-length", "100000"}})}})})}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(answer(out[0][0])["length"], 3 << 20);
  EXPECT_EQ(answer(out[0][1])["length"], 100000);
}

TEST_F(Http2, SlowReaderOnOneStreamStallsNeitherOthersNorMemory) {
  constexpr long long big = 128LL << 20;
  // Warm up, so the measured growth is the stalled stream's alone.
  ASSERT_EQ(nghttp(proxy->port(), {"/stream?n=1000000"}, {"-n"}).status, 0);
  long before = test::peak_rss_kib();
  auto out = peer(proxy->port(),
                  plan({step("stall", {{"big", get("/stream?n=" + std::to_string(big))},
                                       {"small", {get("/echo?a"), get("/echo?b"), get("/echo?c")}},
                                       {"hold_ms", 500}})}));
  ASSERT_EQ(out.size(), 1u);
  for (const auto& s : out[0]["small"]) EXPECT_EQ(s["status"], 200);
  EXPECT_LE(out[0]["big_seen_while_stalled"].get<int>(), max_stream_window);
  EXPECT_EQ(out[0]["big"]["length"], big);
  EXPECT_EQ(out[0]["big"]["all_x"], true);
  // The stalled body waited upstream instead of piling up here.
  EXPECT_LT(test::peak_rss_kib() - before, 48 * 1024);

  // The other way: an upload that nobody reads yet holds its own stream window only, so the
  // upload beside it gets through (and its response releases the first).
  out = peer(proxy->port(),
             plan({requests({post("/count?hold", 8 << 20), post("/count", 3 << 20)})}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(hooks->released_by_response);
  EXPECT_EQ(answer(out[0][0])["length"], 8 << 20);
  EXPECT_EQ(answer(out[0][1])["length"], 3 << 20);
}

TEST_F(Http2, ResponsesLeaveOutConnectionSpecificFields) {
  hooks->on_request = [](kestrine::Request& req) -> std::optional<kestrine::RequestDecision> {
    if (req.uri.find("/crafted") == std::string::npos) return std::nullopt;
    kestrine::Response r;
    r.headers.append("Connection", "close, X-Hop");
    r.headers.append("Keep-Alive", "timeout=5");
    r.headers.append("Proxy-Connection", "keep-alive");
    r.headers.append("Transfer-Encoding", "chunked");
    r.headers.append("Upgrade", "h2c");
    r.headers.append("TE", "gzip");
    r.headers.append("X-Hop", "1");
    r.headers.append("X-Kept", "yes");
    r.headers.append("Content-Type", "text/plain");
    r.body = kestrine::Body::from_string("crafted");
    return kestrine::Respond{std::move(r)};
  };
  auto out =
      peer(proxy->port(), plan({requests({get("/crafted"), get("/echo", {{"method", "HEAD"}})})}));
  ASSERT_EQ(out.size(), 1u);
  const auto& crafted = out[0][0];
  EXPECT_EQ(crafted["status"], 200);
  EXPECT_EQ(crafted["headers"], fields({{"x-kept", "yes"}, {"content-type", "text/plain"}}));
  EXPECT_EQ(crafted["body"], "crafted");
  // HEAD: the length is announced, no body follows.
  const auto& head = out[0][1];
  EXPECT_EQ(head["status"], 200);
  ASSERT_NE(find_header(head, "content-length"), nullptr);
  EXPECT_NE(*find_header(head, "content-length"), "0");
  EXPECT_EQ(head["length"], 0);
}

TEST_F(Http2, SettingsAsAdvertisedAndConnectStreamsAnsweredWithoutBreakingTheConnection) {
  hooks->on_request = [](kestrine::Request& req) -> std::optional<kestrine::RequestDecision> {
    if (req.method != "CONNECT" || req.uri != "blocked.example:443") return std::nullopt;
    kestrine::Response r;
    r.status = 403;
    return kestrine::Respond{std::move(r)};
  };
  const json accepted_connect = {{"method", "CONNECT"}, {"authority", "127.0.0.1:9"}};
  const json refused_connect = {{"method", "CONNECT"}, {"authority", "blocked.example:443"}};
  auto out =
      peer(proxy->port(), plan({step("settings"), requests({accepted_connect, refused_connect}),
                                requests({get("/echo")})}));
  ASSERT_EQ(out.size(), 3u);
  // Initial window, frame size, header list, stream limit; no extended CONNECT.
  const kestrine::Http2Options defaults;
  EXPECT_EQ(out[0]["settings"], json({{"3", defaults.max_concurrent_streams},
                                      {"4", defaults.initial_window_size},
                                      {"5", defaults.max_frame_size},
                                      {"6", defaults.max_header_list_size}}));
  EXPECT_EQ(out[0]["connection_window"], defaults.connection_window_size);

  const auto& accepted = out[1][0];
  EXPECT_EQ(accepted["status"], 200);
  EXPECT_TRUE(accepted["reset"].is_null());
  EXPECT_EQ(accepted["length"], 0);
  EXPECT_EQ(out[1][1]["status"], 403);
  EXPECT_EQ(out[2][0]["status"], 200);
  auto uris = hooks->uris();
  EXPECT_NE(std::find(uris.begin(), uris.end(), "127.0.0.1:9"), uris.end());
}

TEST_F(Http2, BadInputEndsOnlyItsStreamOrConnection) {
  // Stream errors: the stream is reset, the connection serves on.
  const std::vector<json> bad_streams = {
      get("/echo", {{"headers", fields({{"X-Upper", "1"}})}}),
      get("/echo", {{"headers", fields({{"connection", "keep-alive"}})}}),
      get("/echo", {{"headers", fields({{"upgrade", "websocket"}})}}),
      // Extended CONNECT is not offered.
      {{"method", "CONNECT"},
       {"path", "/chat"},
       {"authority", authority()},
       {"headers", fields({{":protocol", "websocket"}})}},
  };
  for (const auto& bad : bad_streams) {
    auto out = peer(proxy->port(), plan({requests({bad}), requests({get("/echo")})}));
    ASSERT_EQ(out.size(), 2u) << bad;
    EXPECT_EQ(out[0][0]["reset"], protocol_error) << bad;
    EXPECT_EQ(out[1][0]["status"], 200) << bad;
  }

  // A head beyond the advertised list size (name, value and 32 bytes a field; sent compressed
  // through the dynamic table) is answered as an oversized HTTP/1 head is.
  const json oversized = get("/echo", {{"header_repeat", {"x-big", 4000, 4200}}});
  auto out = peer(proxy->port(), plan({requests({oversized}), requests({get("/echo")})}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0][0]["status"], 431);
  EXPECT_EQ(out[1][0]["status"], 200);

  // Connection errors: GOAWAY with the error, then the connection closes.
  const std::vector<std::pair<std::string, int>> bad_frames = {
      {"000001"
       "00"
       "00"
       "00000000"
       "00",
       protocol_error},  // DATA on stream 0
      {"000005"
       "04"
       "00"
       "00000000"
       "0000000000",
       frame_size_error},  // SETTINGS of 5 bytes
  };
  for (const auto& [hex, code] : bad_frames) {
    auto out = peer(proxy->port(), plan({step("raw", {{"hex", hex}})}));
    ASSERT_EQ(out.size(), 1u) << hex;
    const auto& frames = out[0]["frames"];
    auto goaway =
        std::find_if(frames.begin(), frames.end(), [](const json& f) { return f["type"] == 0x7; });
    ASSERT_NE(goaway, frames.end()) << frames;
    EXPECT_EQ((*goaway)["error_code"], code) << hex;
  }
  // Other connections go on.
  EXPECT_EQ(nghttp(proxy->port(), {"/echo"}).status, 0);
}

TEST_F(Http2, StreamsPastTheAdvertisedLimitAreRefused) {
  const int limit = int(kestrine::Http2Options{}.max_concurrent_streams);
  std::vector<json> streams;
  for (int i = 0; i < limit + 20; ++i) streams.push_back(get("/park?i=" + std::to_string(i)));
  auto out = peer(proxy->port(), plan({requests(streams), requests({get("/echo")})}));
  ASSERT_EQ(out.size(), 2u);
  int answered = 0, refused = 0;
  for (const auto& st : out[0]) {
    answered += st["status"] == 200;
    refused += st["reset"] == refused_stream;
  }
  EXPECT_EQ(answered, limit);
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(hooks->max_inflight.load(), limit);
  EXPECT_EQ(out[1][0]["status"], 200);
}

// Many streams whose heads reference one large dynamic-table entry again and again: a few bytes
// on the wire each, a full header list (16 MB) decoded. Each is held by the hook.
TEST_F(Http2, HeaderBombsAreBoundedPerConnectionAndTheirMemoryReturns) {
  SKIP_MEMORY_FIGURES_UNDER_SANITIZERS();
  ASSERT_EQ(nghttp(proxy->port(), {"/echo"}).status, 0);  // warm up
  const long before = test::rss_now_kib();
  test::reset_peak_rss();
  const json bomb = get("/echo?hold", {{"header_repeat", {"x-big", 4000, 4000}}});
  auto out = peer(proxy->port(),
                  plan({step("bomb", {{"stream", bomb}, {"count", 40}, {"hold_ms", 1500}})}));
  ASSERT_EQ(out.size(), 1u);
  const long peak = test::rss_peak_kib() - before;
  // Two lists fit the connection's budget; the others are answered 431 at once.
  EXPECT_GE(out[0]["status"].value("431", 0), 36) << out;
  EXPECT_LT(peak, 256 * 1024) << "peak growth " << peak << " KiB";
  // The held heads go with the connection, and the memory with them.
  long after = test::rss_now_kib() - before;
  for (int i = 0; i < 150 && after > 64 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = test::rss_now_kib() - before;
  }
  EXPECT_LT(after, 64 * 1024) << "still held " << after << " KiB";
  std::printf("header bomb: peak +%ld KiB, after close +%ld KiB\n", peak, after);
  EXPECT_EQ(nghttp(proxy->port(), {"/echo"}).status, 0);
}

TEST_F(Http2, RapidResetLeavesNoUpstreamConnectionsBehind) {
  ASSERT_EQ(nghttp(proxy->port(), {"/echo"}).status, 0);
  const std::size_t before = test::open_descriptors();
  auto out = peer(proxy->port(),
                  plan({step("rapid_reset", {{"stream", get("/slow?ms=2000")}, {"count", 3000}})}));
  ASSERT_GE(out.size(), 1u);
  EXPECT_GE(out[0].get<int>(), 500);
  EXPECT_EQ(nghttp(proxy->port(), {"/echo"}).status, 0);
  // Streams reset before their exchange began cost none; the few in progress when the client
  // left end once the origin answers, and the pool keeps no more than its cap of them.
  std::size_t left = test::open_descriptors();
  for (int i = 0; i < 250 && left > before + 40; ++i) {
    std::this_thread::sleep_for(100ms);
    left = test::open_descriptors();
  }
  EXPECT_LE(left, before + 40) << "descriptors: " << before << " before, " << left << " after";
  EXPECT_LE(proxy->client()->idle_connections(), 32u);
  std::printf("rapid reset: %d streams, %zu descriptors before, %zu after, %zu pooled\n",
              out[0].get<int>(), before, left, proxy->client()->idle_connections());
}

TEST_F(Http2, BodiesAwaitingContinueAndCancelledStreams) {
  const json waiting =
      get("/echo", {{"method", "POST"}, {"body", "hello"}, {"expect_continue", true}});
  auto out = peer(proxy->port(),
                  plan({requests({waiting}),
                        step("cancel", {{"stream", get("/stream?n=" + std::to_string(64 << 20))},
                                        {"after", 100000}}),
                        requests({get("/echo")})}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0]["informational"], json::array({100}));
  EXPECT_EQ(out[0][0]["status"], 200);
  EXPECT_EQ(answer(out[0][0])["body"], "hello");
  EXPECT_EQ(out[1]["status"], 200);
  EXPECT_LT(out[1]["length"].get<long long>(), 64 << 20);
  EXPECT_EQ(out[2][0]["status"], 200);
}

TEST_F(Http2, DrainSendsGoawayAndLetsTheOpenStreamFinish) {
  auto client = std::async(std::launch::async,
                           [&] { return nghttp(proxy->port(), {"/slow?ms=1500"}, {"-v"}); });
  for (int i = 0; i < 500 && hooks->requests == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hooks->requests, 1);
  proxy->trigger_shutdown();
  EXPECT_EQ(proxy->wait_for(300ms), std::future_status::timeout);

  auto r = client.get();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("slow done"), std::string::npos);
  // A notice first, then the GOAWAY that names the last stream taken.
  auto notice = r.out.find("last_stream_id=2147483647");
  auto last = r.out.find("recv GOAWAY", notice);
  ASSERT_NE(notice, std::string::npos) << r.out;
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last_stream_id=13", last), std::string::npos) << r.out;
  EXPECT_FALSE(proxy->stop());
}

TEST_F(Http2, IdleConnectionClosesAfterTheDrain) {
  hooks->on_request = [this](kestrine::Request& req) -> std::optional<kestrine::RequestDecision> {
    if (req.uri.find("drain") != std::string::npos) proxy->trigger_shutdown();
    return std::nullopt;
  };
  // The drain starts from another connection, once this one has gone idle.
  auto out = peer(proxy->port(), plan({requests({get("/echo")}),
                                       step("http1_get", {{"url", origin->url("/echo?drain")}}),
                                       step("wait_close")}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0]["status"], 200);
  EXPECT_EQ(out[1], 200);
  std::vector<long long> goaways;
  for (const auto& f : out[2]["frames"])
    if (f["type"] == 0x7) goaways.push_back(f["last_stream_id"]);
  EXPECT_EQ(goaways, (std::vector<long long>{2147483647, 1}));
  EXPECT_FALSE(proxy->stop());
}

TEST_F(Http2, TunnelStreamsServeHttp2WithTheClientsUris) {
  // The :authority the client sent wins over the CONNECT authority.
  auto plain = open_tunnel("http", "tunnel.invalid:80");
  auto r = nghttp(plain.port, {"/echo?plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["target"], "/echo?plain");
  ASSERT_EQ(plain.done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(plain.done.get());

  // Inside TLS the certificate offers only HTTP/1.1, but a client that opens with the preface is
  // served as HTTP/2 all the same.
  auto tls = open_tunnel("https", "tunnel.invalid:443", true);
  auto out =
      peer(tls.port, plan({step("alpn"), requests({get("/echo?tls"), post("/count", 2 << 20)})}),
           tls.cafile);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "http/1.1");
  EXPECT_EQ(out[1][0]["status"], 200);
  EXPECT_EQ(answer(out[1][1])["length"], 2 << 20);
  ASSERT_EQ(tls.done.wait_for(10s), std::future_status::ready);

  auto uris = hooks->uris();
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(uris, (std::vector<std::string>{"http://" + authority() + "/count",
                                            "http://" + authority() + "/echo?plain",
                                            "http://" + authority() + "/echo?tls"}));
}

// A listener with a certificate authority, so CONNECT tunnels are intercepted with minted
// certificates; its upstream client trusts the TLS origin's root and finds "origin.test" on
// loopback.
class InterceptingProxy {
 public:
  InterceptingProxy(test::Runtime& rt, std::shared_ptr<Hooks> hooks,
                    const test::TestPki& origin_pki)
      : shutdown_(rt.executor()) {
    static const auto ca = kestrine::test::make_test_ca();
    ca_file_ = test::write_temp_file("h2-proxy-ca.pem", ca.cert.pem());
    kestrine::HttpClientOptions options;
    options.trust_anchors.add_pem(origin_pki.ca_pem);
    auto names = std::make_shared<kestrine::StaticResolver>();
    names->add("origin.test", asio::ip::make_address("127.0.0.1"));
    options.resolver = names;
    asio::ip::tcp::acceptor acceptor(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    kestrine::ProxyBuilder b;
    b.with_listener(std::move(acceptor))
        .with_client(kestrine::HttpClient::create(rt.executor(), std::move(options)))
        .with_ca(std::make_shared<kestrine::CertAuthority>(ca.key.pkcs8_der(), ca.cert.der()))
        .with_http_hooks(hooks)
        .with_message_hooks(hooks)
        .with_graceful_shutdown(shutdown_.signal());
    done_ = asio::co_spawn(rt.io(), std::move(b).run(), asio::use_future);
  }
  ~InterceptingProxy() {
    shutdown_.trigger();
    done_.wait_for(10s);
  }
  unsigned short port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  void trigger_shutdown() { shutdown_.trigger(); }
  bool done() { return done_.wait_for(0s) == std::future_status::ready; }

 private:
  test::ShutdownSwitch shutdown_;
  unsigned short port_ = 0;
  std::string ca_file_;
  std::future<std::optional<kestrine::ProxyError>> done_;
};

TEST_F(Http2, InterceptedTlsTunnelServesHttp2AndIsNotDrained) {
  auto origin_pki = test::make_test_pki({"origin.test", "127.0.0.1"});
  test::Origin tls_origin(
      test::Origin::Tls{test::write_temp_file("h2-origin-cert.pem", origin_pki.leaf_pem),
                        test::write_temp_file("h2-origin-key.pem", origin_pki.leaf_key_pem)});
  const std::string target = "origin.test:" + std::to_string(tls_origin.port());
  InterceptingProxy tunnels(*rt, hooks, origin_pki);
  std::atomic<bool> run_done_before_late_request{false};
  hooks->on_request = [&](kestrine::Request& req) -> std::optional<kestrine::RequestDecision> {
    if (req.uri.find("drain") != std::string::npos) tunnels.trigger_shutdown();
    if (req.uri.find("late") != std::string::npos) run_done_before_late_request = tunnels.done();
    return std::nullopt;
  };
  auto in_tunnel = [&](const std::string& path) {
    return get(path, {{"scheme", "https"}, {"authority", target}});
  };
  // The tunnel's TLS settles on http/1.1; the client opens with the preface all the same. The
  // shutdown drains the listener (the run completes) but not the tunnel, which serves on.
  auto out = peer(tunnels.port(),
                  plan({step("alpn"), requests({in_tunnel("/echo?early"), in_tunnel("/headers")}),
                        step("http1_get", {{"url", origin->url("/echo?drain")}}),
                        step("pause", {{"ms", 300}}), requests({in_tunnel("/echo?late")})}),
                  tunnels.ca_file(), target);
  ASSERT_EQ(out.size(), 5u) << out;  // no GOAWAY reached the tunnel's client
  EXPECT_EQ(out[0], "http/1.1");
  EXPECT_EQ(answer(out[1][0])["target"], "/echo?early");
  EXPECT_EQ(out[1][1]["body"], "hi");
  EXPECT_EQ(out[2], 200);
  EXPECT_TRUE(run_done_before_late_request);
  EXPECT_EQ(answer(out[4][0])["target"], "/echo?late");

  auto uris = hooks->uris();
  ASSERT_EQ(uris.size(), 5u);  // the CONNECT, two in the tunnel, the drain, the late one
  EXPECT_EQ(uris[0], target);
  EXPECT_EQ(uris[4], "https://" + target + "/echo?late");
  std::lock_guard l(hooks->m);
  EXPECT_EQ(hooks->versions[4], kestrine::HttpVersion::Http2);
}

}  // namespace
