#pragma once
// The HTTP/1 targets' shared checks: a parsed head written out again parses the same, and a
// body's bytes add up to what its head announced.
#include "fixtures/script_stream.hpp"
#include "fuzz_support.hpp"

#include "http1_codec.hpp"

#include <string>

namespace fuzz {

namespace asio = boost::asio;
using kestrine::HttpVersion;

inline std::string head_text(const kestrine::Request& r) {
  std::string s =
      r.method + " " + r.uri + " " + std::string(kestrine::debug_text(r.version)) + "\r\n";
  kestrine::detail::append_header_lines(s, r.headers, kestrine::detail::NameCase::AsStored);
  return s + "\r\n";
}

inline std::string head_text(const kestrine::Response& r) {
  std::string status = std::to_string(r.status);
  status.insert(0, status.size() < 3 ? 3 - status.size() : 0, '0');
  std::string s = std::string(kestrine::debug_text(r.version)) + " " + status + " X\r\n";
  kestrine::detail::append_header_lines(s, r.headers, kestrine::detail::NameCase::AsStored);
  return s + "\r\n";
}

inline bool same_headers(const kestrine::HeaderMap& a, const kestrine::HeaderMap& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (i->name != j->name || i->value != j->value) return false;
  return i == a.end() && j == b.end();
}

// Parses `head` (as written by head_text) on its own and compares it with what it came from.
template <class Head>
asio::awaitable<void> check_reparse(const Head& parsed, bool settled) {
  std::string text = head_text(parsed);
  auto ex = co_await asio::this_coro::executor;
  kestrine::testing::ScriptStream s(ex, text);
  kestrine::detail::MessageReader<std::is_same_v<Head, kestrine::Request>> reader(s);
  Head again;
  auto st = co_await reader.read_head(again, true);
  if (st != kestrine::detail::HeadStatus::Ok) {
    std::fprintf(stderr, "written head does not parse: %s\n", text.c_str());
    std::abort();
  }
  if (settled) FUZZ_CHECK(kestrine::detail::settle_framing(again.headers));
  FUZZ_CHECK(same_headers(parsed.headers, again.headers));
  FUZZ_CHECK(again.version == parsed.version);
  if constexpr (std::is_same_v<Head, kestrine::Request>) {
    FUZZ_CHECK(again.method == parsed.method);
    FUZZ_CHECK(again.uri == parsed.uri);
  } else {
    FUZZ_CHECK(again.status == parsed.status);
  }
}

// Reads a body to its end; a body that ended well and whose head gave a length brought exactly
// that many bytes.
inline asio::awaitable<std::size_t> drain_body(kestrine::Body& body,
                                               std::optional<std::uint64_t> announced) {
  std::size_t total = 0;
  for (;;) {
    kestrine::BodyRead r = co_await body.read();
    if (r.is_error()) co_return total;
    if (r.is_end()) break;
    FUZZ_CHECK(!r.data.empty());
    total += r.data.size();
  }
  if (announced) FUZZ_CHECK(total == *announced);
  co_return total;
}

}  // namespace fuzz
