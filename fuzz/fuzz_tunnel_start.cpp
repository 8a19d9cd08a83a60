// A tunnel's first bytes as the tunnel reads and classifies them. Input: one byte choosing how
// the bytes are cut into reads, then the bytes. The tunnel decides on its first read alone (a
// client that sent "GE" and waits is passed through, not held): the bytes taken are the input's
// start, nothing past them is read, and when the read brought four bytes or all there was, the
// class is that of the input's start.
#include "fixtures/script_stream.hpp"
#include "fuzz_support.hpp"

#include "tunnel.hpp"

#include <array>
#include <cstring>

namespace {

namespace asio = boost::asio;
using kestrine::detail::TunnelStart;

asio::awaitable<void> peek(kestrine::testing::ScriptStream& stream, std::string_view input) {
  std::array<unsigned char, 4> bytes{};
  auto n = co_await kestrine::detail::read_first_bytes(stream, bytes, std::chrono::seconds(5),
                                                       [&] { stream.close(); });
  FUZZ_CHECK(n.has_value());
  FUZZ_CHECK(*n <= bytes.size() && *n == stream.consumed());
  FUZZ_CHECK(std::memcmp(bytes.data(), input.data(), *n) == 0);
  for (std::size_t i = *n; i < bytes.size(); ++i) FUZZ_CHECK(bytes[i] == 0);
  std::array<unsigned char, 4> whole{};
  std::memcpy(whole.data(), input.data(), std::min(input.size(), whole.size()));
  if (*n == std::min(input.size(), whole.size()))
    FUZZ_CHECK(kestrine::detail::classify_tunnel_start(bytes) ==
               kestrine::detail::classify_tunnel_start(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 5;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  kestrine::testing::ScriptStream stream(io.get_executor(), input,
                                         kestrine::testing::pieces_of(piece));
  fuzz::run(io, peek(stream, input));
  return 0;
}
