// The listener's HTTP/2 serving fed a client's frames after the preface: SETTINGS, HEADERS and
// CONTINUATION with HPACK, DATA, WINDOW_UPDATE, RST_STREAM, PING, GOAWAY, CONNECT streams.
// Input: one byte choosing how the stream is cut into reads, then the frames. Every stream the
// hooks see is answered here; no request's body is longer than the input.
#include "local_hooks.hpp"

#include "http1_server.hpp"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 251;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  auto hooks = std::make_shared<fuzz::LocalHooks>(input.size(), /*http1=*/false);
  kestrine::detail::ServeSetup setup;
  setup.context.http_hooks = hooks;
  auto stream = std::make_unique<kestrine::testing::ScriptStream>(
      io.get_executor(), input, kestrine::testing::pieces_of(piece));
  fuzz::run(io, [&]() -> asio::awaitable<void> {
    co_await kestrine::detail::serve_http1(setup, std::move(stream));
  }());
  return 0;
}
