// The listener's HTTP/1 serving fed a client's byte stream: heads, sized and chunked bodies,
// pipelined requests. Input: one byte choosing how the stream is cut into reads, then the
// stream. Each request's head, written out again, parses the same; a sized body brings its
// length; the answers written back are one per request answered, in order.
#include "local_hooks.hpp"

#include "http1_server.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> check_answers(std::string written, const std::vector<std::string>& methods) {
  auto ex = co_await asio::this_coro::executor;
  kestrine::testing::ScriptStream s(ex, std::move(written));
  kestrine::detail::ResponseReader reader(s);
  for (const auto& method : methods) {
    kestrine::Response r;
    for (;;) {
      r = kestrine::Response();
      auto st = co_await reader.read_head(r, method == "HEAD" || method == "CONNECT");
      FUZZ_CHECK(st == kestrine::detail::HeadStatus::Ok);
      if (r.status >= 200) break;
    }
    FUZZ_CHECK(r.status == 200);
    std::string body;
    for (;;) {
      kestrine::BodyRead b = co_await reader.read_body();
      FUZZ_CHECK(!b.is_error());
      if (b.is_end()) break;
      body.append(b.data);
    }
    FUZZ_CHECK(body == (method == "HEAD" || method == "CONNECT" ? "" : "ok"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A stream that opens like the HTTP/2 preface is served as HTTP/2: the other target's work.
  const bool http2 = input.starts_with("PRI");
  asio::io_context io;
  auto hooks = std::make_shared<fuzz::LocalHooks>(input.size(), /*http1=*/!http2);
  kestrine::detail::ServeSetup setup;
  setup.context.http_hooks = hooks;
  auto stream = std::make_unique<kestrine::testing::ScriptStream>(
      io.get_executor(), input, kestrine::testing::pieces_of(piece));
  auto written = stream->written_log();
  fuzz::run(io, [&]() -> asio::awaitable<void> {
    co_await kestrine::detail::serve_http1(setup, std::move(stream));
  }());
  if (!http2) {
    asio::io_context check;
    fuzz::run(check, check_answers(*written, hooks->methods));
  }
  return 0;
}
