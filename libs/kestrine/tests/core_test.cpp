/*
 * Unit tests for the header map, the body type, the debug text of proxy errors and the default
 * error hook. They need no network or proxy. Coroutine APIs are driven by run, which executes one
 * awaitable to completion on its own io_context and returns its result.
 */
#include <kestrine/body.hpp>
#include <kestrine/error.hpp>
#include <kestrine/headers.hpp>
#include <kestrine/hooks.hpp>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace asio = boost::asio;
using namespace kestrine;

namespace {

// A fresh io_context is used per call. run() returns once the coroutine has finished, and get()
// rethrows anything the coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

TEST(HeaderMap, KeepsArrivalOrderAndNamesAndIgnoresCaseOnLookup) {
  HeaderMap h;
  h.append("Cookie", "a=1");
  h.append("Host", "x");
  h.append("cookie", "b=2");
  // Lookup ignores case, and all values under the name come back in the order they were appended.
  EXPECT_EQ(h.get_all("COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // set collapses both cookie entries into one. The assertions below show that this entry keeps
  // the first one's position and its original spelling "Cookie", while Host moves to index 1.
  h.set("cookie", "a=1; b=2");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "Cookie");
  EXPECT_EQ(h.fields()[0].value, "a=1; b=2");
  EXPECT_EQ(h.remove("HOST"), 1u);
  EXPECT_FALSE(h.contains("host"));
}

TEST(Body, ReadsChunksThenRepeatsTheEnd) {
  Body b = Body::from_string("hello");
  EXPECT_EQ(b.exact_length(), 5u);
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto c = co_await collect_body(b);
    // A read after the body is exhausted yields the end again rather than failing.
    auto again = co_await b.read();
    co_return c.data + (again.is_end() ? "|end" : "|more");
  }());
  EXPECT_EQ(out, "hello|end");
  EXPECT_TRUE(Body().is_end_stream());
}

TEST(Body, CollectStopsAtTheLimit) {
  Body b = Body::from_string(std::string(100, 'x'));
  // The limit of 10 is below the body's 100 bytes, so collect reports an error.
  auto c = run(collect_body(b, 10));
  ASSERT_TRUE(c.error.has_value());
}

TEST(ProxyError, DebugTexts) {
  EXPECT_EQ(ProxyError::tls("bad key").debug(), "Tls(bad key)");
  EXPECT_EQ(ProxyError::network("Os { code: 98 }").debug(), "Network(Os { code: 98 })");
  EXPECT_EQ(ProxyError::decode().debug(), "Decode");
  EXPECT_EQ(ProxyError::unknown().debug(), "Unknown");
}

TEST(HttpHooks, DefaultErrorHookAnswers502WithNothingElse) {
  struct Hooks : HttpHooks {
    asio::awaitable<RequestDecision> handle_request(RequestContext, Request r) override {
      co_return ForwardRequest{std::move(r)};
    }
    asio::awaitable<bool> decide_interception(RequestContext, const Request&) override {
      co_return false;
    }
    asio::awaitable<Response> handle_response(RequestContext, Response r) override { co_return r; }
  } hooks;
  // Only the other three hooks are overridden, so this calls the base handle_error with a default
  // context and error.
  Response r = run(hooks.handle_error({}, {}));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.version, HttpVersion::Http11);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.is_end_stream());
}
