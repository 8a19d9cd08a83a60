// Input: one byte choosing the chunk size of the incoming body, then Content-Encoding lines up to
// the first line feed (carriage returns separate the lines), then the coded body.
#include <kestrine/decode.hpp>

#include "fixtures/decode/test_support.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Coded bodies can expand a thousandfold per coding; the harness stops reading well before that
// turns into a memory or time-out report.
constexpr std::size_t kReadLimit = 8 << 20;

kestrine::asio::awaitable<std::size_t> drain(kestrine::Body& body) {
  std::size_t total = 0;
  for (;;) {
    kestrine::BodyRead r = co_await body.read();
    if (!r.is_data()) co_return total;
    if (r.data.empty() || r.data.size() > 4096) {
      std::fprintf(stderr, "decoded chunk of %zu bytes\n", r.data.size());
      std::abort();
    }
    total += r.data.size();
    if (total > kReadLimit) co_return total;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t chunk = 1 + data[0] * 17;
  std::size_t line_end = rest.find('\n');
  std::string_view lines = rest.substr(0, line_end);
  std::string_view body = line_end == std::string_view::npos ? "" : rest.substr(line_end + 1);

  kestrine::HeaderMap headers;
  for (std::size_t pos = 0;;) {
    std::size_t cr = lines.find('\r', pos);
    headers.append("Content-Encoding", std::string(lines.substr(pos, cr - pos)));
    if (cr == std::string_view::npos) break;
    pos = cr + 1;
  }
  auto decoded =
      kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                        kestrine::testing::chunked_body(std::string(body), chunk));
  if (auto* out = std::get_if<kestrine::Body>(&decoded)) kestrine::testing::run_sync(drain(*out));
  return 0;
}
