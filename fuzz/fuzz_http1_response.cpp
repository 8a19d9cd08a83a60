// An upstream's HTTP/1 response stream as the upstream client reads it: interim answers, heads,
// sized, chunked and close-delimited bodies, one response after another on a kept connection.
// Input: one byte, whose low bit says the request was HEAD and whose rest chooses how the
// stream is cut into reads, then the stream. Each head, written out again, parses the same; a
// sized body brings its length; no body is longer than the input.
#include "http1_support.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> read_responses(kestrine::detail::ByteStream& stream, bool head_request,
                                     std::size_t input_size) {
  kestrine::detail::ResponseReader reader(stream);
  std::size_t total = 0;
  for (;;) {
    kestrine::Response r;
    auto st = co_await reader.read_head(r, head_request);
    if (st != kestrine::detail::HeadStatus::Ok) co_return;
    co_await fuzz::check_reparse(r, /*settled=*/false);
    if (!kestrine::detail::settle_framing(r.headers)) co_return;
    co_await fuzz::check_reparse(r, /*settled=*/true);
    // Below 100 is no interim answer: such a status has a body like any other.
    const bool bodiless =
        head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    std::optional<std::uint64_t> announced;
    if (!reader.chunked() && !bodiless) announced = kestrine::detail::content_length(r.headers);
    if (bodiless) FUZZ_CHECK(reader.body_done());
    std::size_t got = 0;
    bool failed = false;
    while (!reader.body_done()) {
      kestrine::BodyRead b = co_await reader.read_body();
      if (b.is_error()) {
        failed = true;
        break;
      }
      if (b.is_end()) break;
      FUZZ_CHECK(!b.data.empty());
      got += b.data.size();
    }
    if (!failed && announced) FUZZ_CHECK(got == *announced);
    total += got;
    FUZZ_CHECK(total <= input_size);
    if (failed || !reader.keep_alive() || r.status == 101) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1) % 97;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  asio::io_context io;
  kestrine::testing::ScriptStream stream(io.get_executor(), input,
                                         kestrine::testing::pieces_of(piece));
  fuzz::run(io, read_responses(stream, head_request, input.size()));
  FUZZ_CHECK(stream.consumed() <= input.size());
  return 0;
}
