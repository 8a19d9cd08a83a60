// The request hook's behaviour towards clients whose bodies stall or break, driven directly with
// bodies that do so (the full stack is exercised in capture_proxy_test.cpp).
#include "proxy/capture_handler.hpp"
#include "proxy/control.hpp"
#include "proxy/hit_record.hpp"
#include "proxy/interception.hpp"

#include "support/proxy_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>

using namespace orvalis::proxy;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using orvalis::test::recording_app_handle;

// Gives `prefix`, then either waits for ever or fails.
class ScriptedSource final : public kestrine::BodySource {
 public:
  enum class Then { Stall, Fail };
  ScriptedSource(std::string prefix, Then then) : prefix_(std::move(prefix)), then_(then) {}
  asio::awaitable<kestrine::BodyRead> read() override {
    if (!sent_) {
      sent_ = true;
      co_return kestrine::BodyRead::chunk(prefix_);
    }
    if (then_ == Then::Fail) co_return kestrine::BodyRead::failure("connection reset");
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return kestrine::BodyRead::end();
  }

 private:
  std::string prefix_;
  Then then_;
  bool sent_ = false;
};

kestrine::Request post(std::string uri, kestrine::Body body) {
  kestrine::Request r;
  r.method = "POST";
  r.uri = std::move(uri);
  r.headers.append("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

struct Harness {
  asio::io_context io;
  std::shared_ptr<HitCaptureHandler> handler = std::make_shared<HitCaptureHandler>(
      std::make_shared<CaptureState>(true), "CERT", 7777, 100ms);
  kestrine::RequestContext ctx{{asio::ip::make_address("127.0.0.1"), 50000}};

  std::future<kestrine::RequestDecision> start(kestrine::Request r) {
    return asio::co_spawn(io, handler->handle_request(ctx, std::move(r)), asio::use_future);
  }
};

std::uint16_t status_of(const kestrine::RequestDecision& d) {
  return std::get<kestrine::Respond>(d).response.status;
}

TEST(CaptureBody, AStalledUploadGivesUpWithoutHoldingUpOthers) {
  auto handle = recording_app_handle();
  handle->clear();
  Harness h;
  auto stalled = h.start(post("http://a.test/slow", kestrine::Body(std::make_unique<ScriptedSource>(
                                                        "part", ScriptedSource::Then::Stall))));
  auto quick = h.start(post("http://a.test/quick", kestrine::Body::from_string("done")));
  // The quick one is captured while the slow one still waits for bytes.
  h.io.run_for(50ms);
  ASSERT_EQ(quick.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<kestrine::ForwardRequest>(quick.get()));
  EXPECT_NE(stalled.wait_for(0s), std::future_status::ready);
  h.io.run_for(300ms);
  ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
  auto decision = stalled.get();
  EXPECT_EQ(status_of(decision), 408);
  EXPECT_EQ(std::get<kestrine::Respond>(decision).response.headers.get("Connection"), "close");
  auto events = handle->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload_json.find("a.test/quick"), std::string::npos);
}

TEST(CaptureBody, AClientThatBreaksOffMidBodyLeavesNoHit) {
  auto handle = recording_app_handle();
  handle->clear();
  Harness h;
  auto broken = h.start(post("http://a.test/x", kestrine::Body(std::make_unique<ScriptedSource>(
                                                    "part", ScriptedSource::Then::Fail))));
  h.io.run();
  EXPECT_EQ(status_of(broken.get()), 400);
  EXPECT_TRUE(handle->events().empty());
  // The lock was released: the next request goes through.
  auto next = h.start(post("http://a.test/y", kestrine::Body::from_string("ok")));
  h.io.restart();
  h.io.run();
  EXPECT_TRUE(std::holds_alternative<kestrine::ForwardRequest>(next.get()));
}

kestrine::Request control_request(std::string method = "GET") {
  kestrine::Request r;
  r.method = std::move(method);
  r.uri = "/dta/" + safe_mode_token() + "/safe-mode/off";
  r.headers.append("Host", "127.0.0.1:7777");
  r.headers.append("X-Orvalis-Control", control_key());
  return r;
}

TEST(CaptureControl, ObeyedOnlyFromLoopbackSenders) {
  auto handle = recording_app_handle();
  struct Case {
    const char* sender;
    bool obeyed;
  } cases[] = {{"127.0.0.1", true},        {"127.8.9.10", true},  {"::1", true},
               {"::ffff:127.0.0.1", true}, {"192.0.2.10", false}, {"::ffff:192.0.2.10", false},
               {"2001:db8::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    handle->clear();
    Harness h;
    h.ctx.client_addr = {asio::ip::make_address(c.sender), 40000};
    auto decision = h.start(control_request());
    h.io.run();
    EXPECT_EQ(status_of(decision.get()), c.obeyed ? 200 : 403);
    EXPECT_EQ(h.handler->state()->safe_mode, !c.obeyed);
    EXPECT_TRUE(handle->events().empty()) << "a control request is never a hit";
  }
}

TEST(CaptureControl, ObeyedOnlyWithThisRunsKeyAndForThisListener) {
  auto handle = recording_app_handle();
  handle->clear();
  struct Case {
    const char* name;
    std::function<void(kestrine::HeaderMap&)> change;
    bool obeyed;
  } cases[] = {
      {"as the window sends it", [](kestrine::HeaderMap&) {}, true},
      {"by the name localhost", [](kestrine::HeaderMap& h) { h.set("Host", "localhost:7777"); },
       true},
      // Host names compare without regard to case.
      {"by the name LocalHost", [](kestrine::HeaderMap& h) { h.set("Host", "LocalHost:7777"); },
       true},
      {"without the key", [](kestrine::HeaderMap& h) { h.remove("X-Orvalis-Control"); }, false},
      {"with another key",
       [](kestrine::HeaderMap& h) {
         h.set("X-Orvalis-Control", std::string(control_key().size(), 'a'));
       },
       false},
      {"with the key cut short",
       [](kestrine::HeaderMap& h) { h.set("X-Orvalis-Control", control_key().substr(1)); }, false},
      {"without a Host", [](kestrine::HeaderMap& h) { h.remove("Host"); }, false},
      // A name that resolves to loopback (DNS rebinding) or another port is not this listener.
      {"for another host", [](kestrine::HeaderMap& h) { h.set("Host", "rebound.example:7777"); },
       false},
      {"for another port", [](kestrine::HeaderMap& h) { h.set("Host", "127.0.0.1:7778"); }, false},
      {"for the LAN address", [](kestrine::HeaderMap& h) { h.set("Host", "192.168.1.20:7777"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto r = control_request();
    c.change(r.headers);
    auto decision = h.start(std::move(r));
    h.io.run();
    EXPECT_EQ(status_of(decision.get()), c.obeyed ? 200 : 403);
    EXPECT_EQ(h.handler->state()->safe_mode, !c.obeyed);
  }
  EXPECT_TRUE(handle->events().empty());
}

TEST(CaptureControl, OnlyTheApplicationsPagesMayReadTheAnswerOrSendTheKey) {
  struct Case {
    const char* origin;
    bool page;
  } cases[] = {{"orvalis://localhost", true},
               // Pages on loopback are not the application's in a build without a
               // development server.
               {"http://localhost:1420", false},
               {"http://127.0.0.1:5173", false},
               {"http://localhost:8000", false},
               {"https://evil.example", false},
               {"null", false},
               {"http://localhost.evil.example", false},
               {"http://localhost:1420.evil.example", false},
               {"orvalis://localhost.evil", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Harness h;
    auto preflight = control_request("OPTIONS");
    preflight.headers.remove("X-Orvalis-Control");
    preflight.headers.append("Origin", c.origin);
    preflight.headers.append("Access-Control-Request-Method", "GET");
    preflight.headers.append("Access-Control-Request-Headers", "x-orvalis-control");
    auto asked = h.start(std::move(preflight));
    auto sent = control_request();
    sent.headers.append("Origin", c.origin);
    auto switched = h.start(std::move(sent));
    h.io.run();
    const auto answer = std::get<kestrine::Respond>(asked.get()).response;
    EXPECT_EQ(answer.status, c.page ? 204 : 403);
    EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin"),
              c.page ? std::optional<std::string_view>(c.origin) : std::nullopt);
    if (c.page) {
      EXPECT_EQ(answer.headers.get("Access-Control-Allow-Headers"), "X-Orvalis-Control");
    }
    // The key decides; the origin only decides who may read the answer.
    const auto reply = std::get<kestrine::Respond>(switched.get()).response;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"),
              c.page ? std::optional<std::string_view>(c.origin) : std::nullopt);
  }
}

TEST(CaptureControl, ADevelopmentBuildLetsItsOwnServerInAndNoOtherPage) {
  using orvalis::proxy::is_page_origin;
  const std::string_view dev = "http://localhost:1420";
  EXPECT_TRUE(is_page_origin("http://localhost:1420", dev));
  EXPECT_TRUE(is_page_origin("http://localhost:1420", "http://localhost:1420/index.html"));
  EXPECT_TRUE(is_page_origin("orvalis://localhost", dev));
  for (std::string_view other : {"http://localhost:1421", "http://127.0.0.1:1420",
                                 "http://localhost:14200", "http://localhost", "null", ""})
    EXPECT_FALSE(is_page_origin(other, dev)) << other;
  EXPECT_FALSE(is_page_origin("", ""));
  EXPECT_FALSE(is_page_origin("http://localhost:1420", ""));
}

TEST(CaptureWebsocket, PrintsEachMessageOnOneLineAndPassesItOn) {
  using Kind = kestrine::WsMessage::Kind;
  struct Case {
    kestrine::WsMessage message;
    std::string line;
  } cases[] = {
      {{Kind::Text, "two\nlines \"q\"", std::nullopt, ""}, "Text(\"two\\nlines \\\"q\\\"\")"},
      {{Kind::Text, "a\\b\r\t\x01\x7f", std::nullopt, ""}, R"(Text("a\\b\r\t\u{1}\u{7f}"))"},
      {{Kind::Binary, std::string("\x00\xff", 2), std::nullopt, ""}, "Binary([0, 255])"},
      {{Kind::Ping, "", std::nullopt, ""}, "Ping([])"},
      {{Kind::Close, "", 1000, "bye"}, "Close(1000, \"bye\")"},
      {{Kind::Close, "", std::nullopt, ""}, "Close(None)"},
      // A large message shows its start: 256 bytes of a binary one, 4096 of a text (cut
      // before a UTF-8 sequence that does not fit), and the count of the rest.
      {{Kind::Binary, std::string(60 << 20, '\x07'), std::nullopt, ""},
       "Binary([" +
           [] {
             std::string shown;
             for (int i = 0; i < 256; ++i) shown += "7, ";
             return shown.substr(0, shown.size() - 1);
           }() +
           " ... " + std::to_string((60 << 20) - 256) + " more])"},
      {{Kind::Text, std::string(4095, 'a') + "\xc3\xa9" + std::string(100, 'b'), std::nullopt, ""},
       "Text(\"" + std::string(4095, 'a') + "\" ... 102 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ::testing::internal::CaptureStdout();
    auto out = inspect_websocket_message({}, c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line + "\n");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, c.message.kind);
    EXPECT_EQ(out->payload, c.message.payload);
    EXPECT_EQ(out->close_code, c.message.close_code);
    EXPECT_EQ(out->close_reason, c.message.close_reason);
  }
}

}  // namespace
