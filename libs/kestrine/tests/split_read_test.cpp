// The readers of client and upstream bytes give the same result however the bytes arrive: in
// one read, cut at any one point, one byte at a time; and a connection that fails at its n-th
// operation, for every n, ends in a reported failure after a prefix of the same messages, never
// in a different message or a hang.
#include "fixtures/decode/test_support.hpp"
#include "fixtures/script_stream.hpp"

#include "http1_codec.hpp"
#include "websocket_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
using kestrine::testing::ScriptStream;

namespace {

struct Outcome {
  std::vector<std::string> messages;
  bool failed = false;  // the reader reported a failure
  std::size_t ops = 0;  // operations the stream saw
};

// Every head and body the reader yields, as one line each, until the stream ends or fails.
template <bool isRequest>
asio::awaitable<Outcome> read_http1(std::string input, ScriptStream::Cut cut, std::size_t fail_at) {
  ScriptStream stream(co_await asio::this_coro::executor, std::move(input), std::move(cut),
                      fail_at);
  kestrine::detail::MessageReader<isRequest> reader(stream);
  Outcome out;
  for (;;) {
    typename kestrine::detail::MessageReader<isRequest>::Head head;
    auto st = co_await reader.read_head(head);
    if (st == kestrine::detail::HeadStatus::Closed) break;
    if (st != kestrine::detail::HeadStatus::Ok) {
      out.failed = true;
      break;
    }
    std::string line;
    if constexpr (isRequest)
      line = head.method + " " + head.uri;
    else
      line = std::to_string(head.status);
    for (const auto& f : head.headers) line += " | " + f.name + ": " + f.value;
    line += " | body=";
    bool body_failed = false;
    while (!reader.body_done()) {
      kestrine::BodyRead r = co_await reader.read_body();
      if (r.is_error()) {
        body_failed = true;
        break;
      }
      if (r.is_end()) break;
      line.append(r.data);
    }
    if (body_failed) {
      out.failed = true;
      break;
    }
    out.messages.push_back(std::move(line));
    if (!reader.keep_alive()) break;
  }
  out.ops = stream.operations();
  co_return out;
}

asio::awaitable<Outcome> read_websocket(std::string input, ScriptStream::Cut cut,
                                        std::size_t fail_at) {
  auto stream = std::make_unique<ScriptStream>(co_await asio::this_coro::executor, std::move(input),
                                               std::move(cut), fail_at);
  ScriptStream* raw = stream.get();
  Outcome out;
  auto made = co_await kestrine::detail::WsEndpoint::server(std::move(stream));
  if (!made) {
    out.failed = true;
    co_return out;
  }
  auto keep = *made;
  auto [in, send] = kestrine::detail::WsEndpoint::split(keep);
  for (;;) {
    auto r = co_await in.receive();
    if (r.state == kestrine::detail::WsReceived::State::Failed) out.failed = true;
    if (r.state != kestrine::detail::WsReceived::State::Message) break;
    out.messages.push_back(kestrine::debug_text(r.message));
  }
  out.ops = raw->operations();
  co_return out;
}

template <class Read>
void expect_independent_of_arrival(const std::string& input, Read read,
                                   const std::vector<std::string>& expected,
                                   bool last_write_may_fail = false) {
  using kestrine::testing::run_sync;
  const Outcome whole = run_sync(read(input, {}, 0));
  ASSERT_FALSE(whole.failed);
  ASSERT_EQ(whole.messages, expected);
  {
    SCOPED_TRACE("one byte at a time");
    const Outcome bytes = run_sync(read(input, kestrine::testing::pieces_of(1), 0));
    EXPECT_FALSE(bytes.failed);
    EXPECT_EQ(bytes.messages, expected);
  }
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Outcome o = run_sync(read(input, kestrine::testing::cut_at(cut), 0));
    EXPECT_FALSE(o.failed);
    ASSERT_EQ(o.messages, expected);
  }
  // Failing at each operation of the byte-at-a-time run: every operation there can fail.
  const Outcome slow = run_sync(read(input, kestrine::testing::pieces_of(1), 0));
  for (std::size_t n = 1; n <= slow.ops; ++n) {
    SCOPED_TRACE("failing at operation " + std::to_string(n));
    const Outcome o = run_sync(read(input, kestrine::testing::pieces_of(1), n));
    // A websocket endpoint's last write (its answer to the close) may fail after every message
    // is in; any other failure is reported.
    if (last_write_may_fail && !o.failed)
      EXPECT_EQ(o.messages, expected);
    else
      EXPECT_TRUE(o.failed);
    ASSERT_LE(o.messages.size(), expected.size());
    EXPECT_EQ(o.messages,
              std::vector<std::string>(expected.begin(), expected.begin() + o.messages.size()));
  }
}

}  // namespace

TEST(SplitRead, PipelinedRequestsAreTheSameHoweverTheyArrive) {
  const std::string input =
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nTrailer-Field: t\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: x\r\n\r\n";
  expect_independent_of_arrival(
      input,
      [](std::string in, ScriptStream::Cut cut, std::size_t fail_at) {
        return read_http1<true>(std::move(in), std::move(cut), fail_at);
      },
      {"POST /a | Host: x | Content-Length: 5 | body=hello",
       "POST /b | Host: x | Transfer-Encoding: chunked | body=abcde", "GET /c | Host: x | body="});
}

TEST(SplitRead, ResponsesOnAKeptConnectionAreTheSameHoweverTheyArrive) {
  const std::string input =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n"
      "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n"
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end";
  expect_independent_of_arrival(
      input,
      [](std::string in, ScriptStream::Cut cut, std::size_t fail_at) {
        return read_http1<false>(std::move(in), std::move(cut), fail_at);
      },
      {"100 | body=", "200 | Transfer-Encoding: chunked | body=wiki",
       "204 | X: y | body=", "200 | Content-Type: text/plain | body=to the end"});
}

TEST(SplitRead, WebsocketFramesFromAClientAreTheSameHoweverTheyArrive) {
  // Masked frames: a ping, "he" + ping + "llo" (one fragmented text; the ping amid it is
  // answered, not passed on), a binary, then a close.
  auto frame = [](unsigned char first, std::string payload) {
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f;
    f.push_back(static_cast<char>(first));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  };
  const std::string input = frame(0x89, "q") + frame(0x01, "he") + frame(0x89, "p") +
                            frame(0x80, "llo") + frame(0x82, std::string("\x00\x01", 2)) +
                            frame(0x88, std::string("\x03\xe8", 2) + "bye");
  expect_independent_of_arrival(
      input, read_websocket,
      {"Ping([113])", "Text(\"hello\")", "Binary([0, 1])", "Close(1000, \"bye\")"},
      /*last_write_may_fail=*/true);
}
