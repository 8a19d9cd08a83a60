// Websocket frames as either end of a relay reads them: fragmented messages, control frames in
// between, close codes and reasons, masked (from a client) or not (from a server). Input: one
// byte, whose low bit picks the server role (the frames come from a client) and whose rest
// chooses how the stream is cut into reads, then the frames. Every text is UTF-8, every close
// code one a peer may send, and no message is longer than the input or the limit.
#include "fixtures/script_stream.hpp"
#include "fuzz_support.hpp"

#include "websocket_endpoint.hpp"

namespace {

namespace asio = boost::asio;
using kestrine::WsMessage;
using kestrine::detail::WsReceived;

bool utf8(std::string_view s) {
  // A strict check of our own, not the endpoint's: overlong forms and surrogates are refused.
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The codes that stand for "no code" or "lost connection" are never on the wire.
bool sendable_close_code(std::uint16_t code) {
  return code >= 1000 && code != 1005 && code != 1006 && code != 1015;
}

asio::awaitable<void> receive_all(std::unique_ptr<kestrine::detail::ByteStream> stream, bool server,
                                  std::size_t input_size) {
  auto made = server ? co_await kestrine::detail::WsEndpoint::server(std::move(stream))
                     : co_await kestrine::detail::WsEndpoint::client(std::move(stream), "");
  if (!made) co_return;
  auto [in, out] = kestrine::detail::WsEndpoint::split(std::move(*made));
  std::size_t total = 0;
  for (;;) {
    WsReceived r = co_await in.receive();
    if (r.state != WsReceived::State::Message) break;
    const WsMessage& m = r.message;
    total += m.payload.size() + m.close_reason.size();
    FUZZ_CHECK(total <= input_size);
    FUZZ_CHECK(m.payload.size() <= kestrine::detail::ws_message_max);
    if (m.kind == WsMessage::Kind::Text) FUZZ_CHECK(utf8(m.payload));
    if (m.kind == WsMessage::Kind::Ping || m.kind == WsMessage::Kind::Pong)
      FUZZ_CHECK(m.payload.size() <= 125);
    if (m.kind == WsMessage::Kind::Close) {
      FUZZ_CHECK(m.payload.empty());
      if (m.close_code) FUZZ_CHECK(sendable_close_code(*m.close_code));
      FUZZ_CHECK(utf8(m.close_reason) && m.close_reason.size() <= 123);
      if (!m.close_code) FUZZ_CHECK(m.close_reason.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1) % 97;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  auto stream = std::make_unique<kestrine::testing::ScriptStream>(
      io.get_executor(), input, kestrine::testing::pieces_of(piece));
  fuzz::run(io, receive_all(std::move(stream), server, input.size()));
  return 0;
}
