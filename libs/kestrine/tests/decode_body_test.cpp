/*
 * Tests kestrine::decode_content_encoding end to end. Bodies are coded by running the real gzip,
 * brotli, zstd and Python zlib tools over generated text. They are wrapped in chunked test sources
 * with a SourceProbe, which counts reads and notes when the source is dropped, and are read back
 * through read_body. Header lines pass through content_encoding_tokens first, so token order,
 * trimming and rejection also shape each outcome. Each case checks the decoded bytes, the error,
 * output chunks of at most 4096 bytes, and how much of the coded source was pulled.
 */
#include <kestrine/decode.hpp>

#include "fixtures/decode/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrine::Body;
using kestrine::HeaderMap;
using kestrine::ProxyError;
using kestrine::testing::chunked_body;
using kestrine::testing::read_body;
using kestrine::testing::run_tool;
using kestrine::testing::SourceProbe;

// Text that compresses about as well as a JSON or HTML body: words, numbers, punctuation.
std::string sample(std::size_t size, std::uint32_t seed) {
  // The sixteen entries are indexed by the top four bits of the generator state (x >> 28, range
  // 0..15), so the list must keep exactly sixteen words.
  static const char* const words[] = {
      "event",    "\"name\":", "screen_view", "value", "{",      "}",       "items",
      "currency", "EUR",       "\n",          "<div>", "</div>", "session", "engagement_time_msec",
      ",",        "true"};
  std::string out;
  std::uint32_t x = seed;
  while (out.size() < size) {
    // A linear congruential step on a 32-bit unsigned value, where wraparound is defined; a fixed
    // seed gives the same text on every run, so coded bytes and expectations stay stable.
    x = x * 1664525u + 1013904223u;
    out += words[x >> 28];
    // Bit 20 of the state decides whether a number below 100000 follows the word.
    if ((x >> 20) & 1) out += std::to_string(x % 100000);
    out += ' ';
  }
  // The loop can overshoot by up to one word, number and space; resize cuts the text back to
  // exactly size bytes.
  out.resize(size);
  return out;
}

// zlib.compress writes the zlib wrapper that the deflate coding expects; kRawDeflate uses window
// bits -15 to write bare deflate with no wrapper, and serves as a negative case below.
const std::string kZlib =
    "/usr/bin/python3 -c 'import sys,zlib; "
    "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'";
const std::string kRawDeflate =
    "/usr/bin/python3 -c 'import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, -15); "
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())'";
const std::string kGzip = "gzip -c";
const std::string kBrotli = "brotli -c";
const std::string kZstd = "zstd -q -c";

// Each string becomes its own Content-Encoding line, so {"gzip", "br"} and {"gzip, br"} cover the
// multi-line and the list forms.
HeaderMap content_encoding(const std::vector<std::string>& lines) {
  HeaderMap h;
  for (const auto& v : lines) h.append("Content-Encoding", v);
  return h;
}

// A ProxyError is turned into an exception carrying its debug text, so a test that expects
// decoding to start fails with that text instead of a bad variant access.
Body decoded(const HeaderMap& headers, Body body) {
  auto result = kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                                  std::move(body));
  if (auto* err = std::get_if<ProxyError>(&result))
    throw std::runtime_error("unexpected " + err->debug());
  return std::move(std::get<Body>(result));
}

// --- round trips through the real tools ------------------------------------------------------

struct RoundTrip {
  // One entry per Content-Encoding line, exactly as the sender wrote it, spaces included.
  std::vector<std::string> lines;
  std::string pipeline;  // how the sender coded the body, first coding first
};

const std::vector<RoundTrip>& round_trips() {
  // In each pipeline the first command applies the first listed coding, so the decoder has to undo
  // them from the last listed back. An identity token adds no step: "identity, zstd" plus
  // "deflate" is coded by zstd and then zlib.
  static const std::vector<RoundTrip> cases = {
      {{"gzip"}, kGzip},
      {{"x-gzip"}, kGzip},
      {{" gzip\t"}, kGzip},
      {{"deflate"}, kZlib},
      {{"br"}, kBrotli},
      {{"zstd"}, kZstd},
      {{"gzip, br"}, kGzip + " | " + kBrotli},
      {{"gzip", "br"}, kGzip + " | " + kBrotli},
      {{"br, identity, gzip"}, kBrotli + " | " + kGzip},
      {{"identity, zstd", "deflate"}, kZstd + " | " + kZlib},
  };
  // The position in this list is the index used by coded() and by Range(0, 10) below, so adding a
  // case means widening that range.
  return cases;
}

const std::string& plain() {
  static const std::string data = sample(100'000, 7);
  return data;
}

// Caches each pipeline's output by case index, so a tool runs once per coding instead of once for
// each of the four chunk sizes; the map lives for the whole process.
const std::string& coded(std::size_t index) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(index);
  if (it == cache.end())
    it = cache.emplace(index, run_tool(round_trips()[index].pipeline, plain())).first;
  return it->second;
}

class RoundTripTable : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(RoundTripTable, DecodesToTheOriginalInChunksOfAtMost4096) {
  // Each case index is paired with coded input chunks of 1, 4095, 4097 and 1 << 20 bytes, on both
  // sides of the 4096-byte output limit.
  auto [index, chunk] = GetParam();
  HeaderMap headers = content_encoding(round_trips()[index].lines);
  auto probe = std::make_shared<SourceProbe>();
  Body body = decoded(headers, chunked_body(coded(index), chunk, probe));
  EXPECT_EQ(probe->reads, 0u) << "nothing is read before the decoded body is";

  auto out = read_body(body);
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_TRUE(out.data == plain()) << "decoded " << out.data.size() << " bytes";
  // Every output chunk must be non-empty and at most 4096 bytes, whatever the input chunking. A 1
  // << 20 input chunk therefore has to be split, and one-byte inputs must not surface as empty
  // chunks.
  for (std::size_t n : out.chunk_sizes) {
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 4096u);
  }
  // Replacing the decoded body must also release the wrapped source, which the probe records in
  // dropped.
  body = Body();
  EXPECT_TRUE(probe->dropped);
}

INSTANTIATE_TEST_SUITE_P(Codings, RoundTripTable,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 10),
                                            ::testing::Values(1, 4095, 4097, 1 << 20)));

// --- bodies that need no decoder ---------------------------------------------------------------

TEST(DecodeContentEncoding, WithoutDecodersTheSameBodyComesBack) {
  for (const auto& lines : std::vector<std::vector<std::string>>{
           {}, {"identity"}, {"identity,identity"}, {"identity", " identity "}}) {
    // The source is compared by address: when no decoder is needed, the very same source object
    // must come back, not a pass-through wrapper around it.
    Body body = Body::from_string("abc");
    const auto* source = body.source();
    HeaderMap headers = content_encoding(lines);
    Body out = decoded(headers, std::move(body));
    EXPECT_EQ(out.source(), source) << lines.size() << " lines";
  }
}

TEST(DecodeContentEncoding, UnsupportedTokenFailsAndDropsTheBody) {
  // Tokens are matched case-sensitively. An empty piece (such as the one a trailing comma gives)
  // or an unknown token anywhere in the list rejects the whole header before any byte is read. The
  // last entry ends in a lone lead byte, which the trim does not remove.
  for (const auto& lines : std::vector<std::vector<std::string>>{{"GZIP"},
                                                                 {"Gzip"},
                                                                 {"compress"},
                                                                 {""},
                                                                 {"gzip,"},
                                                                 {"compress, gzip"},
                                                                 {"compress", "gzip"},
                                                                 {"br, identity, Zstd"},
                                                                 {"gzip\xC2"}}) {
    auto probe = std::make_shared<SourceProbe>();
    HeaderMap headers = content_encoding(lines);
    auto result = kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                                    chunked_body("data", 1, probe));
    ASSERT_TRUE(std::holds_alternative<ProxyError>(result)) << lines.back();
    EXPECT_EQ(std::get<ProxyError>(result).kind(), ProxyError::Kind::Decode);
    // The failed call still took the body, and it must release the source rather than keep it
    // alive.
    EXPECT_TRUE(probe->dropped) << lines.back();
    EXPECT_EQ(probe->reads, 0u);
  }
}

// --- laziness and stream ends ----------------------------------------------------------------

TEST(DecodeContentEncoding, DecodesOnlyAsFarAsTheReaderAsks) {
  const std::string data = sample(1'000'000, 11);
  const std::string body_bytes = run_tool(kGzip + " | " + kBrotli, data);
  auto probe = std::make_shared<SourceProbe>();
  HeaderMap headers = content_encoding({"gzip, br"});
  Body body = decoded(headers, chunked_body(body_bytes, 1024, probe));
  // read_body(body, 1) stops after one decoded chunk, so bytes_handed_out then shows how much
  // coded input that one chunk pulled through both decoders.
  auto first = read_body(body, 1);
  ASSERT_EQ(first.chunk_sizes.size(), 1u);
  EXPECT_EQ(first.data, data.substr(0, first.data.size()));
  EXPECT_LT(probe->bytes_handed_out, 32'768u) << "of " << body_bytes.size();
}

TEST(DecodeContentEncoding, OnlyTheFirstGzipMemberOrZstdFrameIsDecodedOrRead) {
  const std::string a = sample(30'000, 1), b = sample(20'000, 2);
  // Two separately coded streams are joined; only the first member or frame may be decoded, so the
  // output must equal a alone.
  for (const std::string& tool : {kGzip, kZstd}) {
    const std::string first = run_tool(tool, a);
    const std::string both = first + run_tool(tool, b);
    HeaderMap headers = content_encoding({tool == kGzip ? "gzip" : "zstd"});
    // With one-byte input chunks, the exact count of bytes handed out shows the decoder asked for
    // nothing past the first member. With the whole body as one chunk, the extra bytes arrive
    // anyway, so only the output is checked.
    for (std::size_t chunk : {std::size_t{1}, both.size()}) {
      auto probe = std::make_shared<SourceProbe>();
      Body body = decoded(headers, chunked_body(both, chunk, probe));
      auto out = read_body(body);
      EXPECT_FALSE(out.error) << tool;
      EXPECT_TRUE(out.data == a) << tool << ": " << out.data.size() << " bytes";
      if (chunk == 1) {
        EXPECT_EQ(probe->bytes_handed_out, first.size()) << tool;
      }
    }
  }
}

// --- cut-off, corrupt and failing bodies -----------------------------------------------------

struct Damage {
  // The row label, also used for failure output and the test name.
  const char* what;
  // The coding the decoder is told about; in the last two rows it differs from the tool's actual
  // format.
  std::string coding;
  std::string tool;
  // Turns the coded bytes into the damaged body.
  std::string (*damage)(std::string);
  // Whether reading ends without an error.
  bool ends_normally;
  bool all_data_first;  // every original byte comes out before the failure
};

// Keeps the first n / 2 bytes, rounded down: 10 bytes keep 5.
std::string cut_half(std::string s) { return s.substr(0, s.size() / 2); }
std::string cut_all(std::string) { return {}; }
// Drops the last four bytes, which in a gzip member are the size field of the trailer.
std::string cut_trailer(std::string s) { return s.substr(0, s.size() - 4); }
std::string flip_at(std::string s, std::size_t pos) {
  // XOR with 0x55 flips four bits, so the byte always changes.
  s[pos] = static_cast<char>(s[pos] ^ 0x55);
  return s;
}
// A gzip member ends with the CRC-32 and then the input size, four bytes each; size - 8 hits the
// CRC and size - 1 hits the size field.
std::string flip_crc(std::string s) { return flip_at(s, s.size() - 8); }
std::string flip_length(std::string s) { return flip_at(s, s.size() - 1); }
std::string flip_magic(std::string s) { return flip_at(s, 0); }
std::string flip_middle(std::string s) { return flip_at(s, s.size() / 2); }
// A zlib stream ends with its Adler-32 checksum, so for zlib this lands inside it.
std::string flip_last(std::string s) { return flip_at(s, s.size() - 1); }
std::string keep(std::string s) { return s; }

// gtest prints a parameter through PrintTo, so failures show the label instead of the struct's raw
// bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

class DamageTable : public ::testing::TestWithParam<Damage> {};

TEST_P(DamageTable, DataDecodedSoFarThenTheOutcome) {
  const Damage& c = GetParam();
  // Large enough for zstd to finish several blocks before the cut.
  static const std::string data = sample(700'000, 5);
  // Coded bytes are cached per tool command, so each tool runs once for all of its damage rows.
  static std::map<std::string, std::string> coded;
  if (!coded.count(c.tool)) coded[c.tool] = run_tool(c.tool, data);
  HeaderMap headers = content_encoding({c.coding});
  // Input chunks of 3000 bytes put the damage several chunks in, after good data has already been
  // decoded.
  Body body = decoded(headers, chunked_body(c.damage(coded[c.tool]), 3000));
  auto out = read_body(body);
  if (c.ends_normally) {
    EXPECT_FALSE(out.error) << *out.error;
  } else {
    ASSERT_TRUE(out.error) << "no read error";
    EXPECT_FALSE(out.error->empty());
  }
  if (c.all_data_first) {
    EXPECT_TRUE(out.data == data) << out.data.size() << " bytes";
  } else if (c.damage == cut_half) {
    EXPECT_GT(out.data.size(), 0u);
    EXPECT_LT(out.data.size(), data.size());
    EXPECT_TRUE(out.data == data.substr(0, out.data.size()));
  }
  // The 4096-byte limit holds on failing bodies as well.
  for (std::size_t n : out.chunk_sizes) ASSERT_LE(n, 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DamageTable,
    ::testing::Values(
        Damage{"gzip cut short", "gzip", kGzip, cut_half, false, false},
        Damage{"zlib cut short", "deflate", kZlib, cut_half, false, false},
        Damage{"brotli cut short", "br", kBrotli, cut_half, false, false},
        Damage{"zstd cut inside its frame ends", "zstd", kZstd, cut_half, true, false},
        Damage{"gzip without its trailer", "gzip", kGzip, cut_trailer, false, false},
        Damage{"empty gzip body", "gzip", kGzip, cut_all, false, false},
        Damage{"empty zlib body", "deflate", kZlib, cut_all, false, false},
        Damage{"empty brotli body", "br", kBrotli, cut_all, false, false},
        Damage{"empty zstd body ends", "zstd", kZstd, cut_all, true, false},
        Damage{"gzip CRC mismatch", "gzip", kGzip, flip_crc, false, true},
        Damage{"gzip length mismatch", "gzip", kGzip, flip_length, false, true},
        Damage{"bad gzip header", "gzip", kGzip, flip_magic, false, false},
        Damage{"zlib Adler-32 mismatch", "deflate", kZlib, flip_last, false, true},
        Damage{"zstd checksum mismatch", "zstd", kZstd, flip_last, false, false},
        Damage{"corrupt gzip data", "gzip", kGzip, flip_middle, false, false},
        Damage{"corrupt brotli data", "br", kBrotli, flip_middle, false, false},
        Damage{"corrupt zstd data", "zstd", kZstd, flip_middle, false, false},
        Damage{"raw deflate is not the zlib format", "deflate", kRawDeflate, keep, false, false},
        Damage{"zlib data under gzip", "gzip", kZlib, keep, false, false}),
    [](const auto& info) {
      std::string name;
      // Test names may contain only letters, digits and underscores, so every other character
      // becomes '_': "gzip CRC mismatch" gives "gzip_CRC_mismatch".
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(DecodeContentEncoding, AFailingBodyStreamFailsTheDecodedBodyAfterItsData) {
  const std::string data = sample(700'000, 9);
  for (const auto& [coding, tool] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", kGzip}, {"gzip, br", kGzip + " | " + kBrotli}, {"zstd", kZstd}}) {
    const std::string part = cut_half(run_tool(tool, data));
    HeaderMap headers = content_encoding({coding});
    // No probe, and an error text that the source reports after its bytes; with only half the
    // coded data, the source fails before the decoder could notice the stream ending early.
    Body body = decoded(headers, chunked_body(part, 4096, nullptr, "connection reset by peer"));
    auto out = read_body(body);
    ASSERT_TRUE(out.error) << coding;
    // The source's own message must come through unchanged, not be replaced by a decoding error.
    EXPECT_EQ(*out.error, "connection reset by peer") << coding;
    EXPECT_GT(out.data.size(), 0u) << coding;
    EXPECT_TRUE(out.data == data.substr(0, out.data.size())) << coding;
  }
}

}  // namespace
