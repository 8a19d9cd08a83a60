// Body decoding through the streaming decoder chain, beside each library's one-shot
// decompression of the same data.
#include <kestrine/decode.hpp>

#include "fixtures/decode/test_support.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>

namespace {

using kestrine::testing::chunked_body;
using kestrine::testing::run_sync;

// About 1 MB of JSON-like text: the kind of body an analytics endpoint sends and receives.
const std::string& plain() {
  // The lambda runs once, on the first call, and the fixed seed makes the text the same on every
  // run. Whole records are appended until the size reaches 1 << 20 (1,048,576), so the result ends
  // a little past that.
  static const std::string text = [] {
    std::string out;
    std::uint32_t x = 99;
    while (out.size() < (1 << 20)) {
      x = x * 1664525u + 1013904223u;
      out += "{\"event\":\"screen_view\",\"ts\":" + std::to_string(1718000000000ull + x % 100000) +
             ",\"screen\":\"Screen" + std::to_string(x % 97) +
             "\",\"value\":" + std::to_string((x >> 8) % 10000) + ".5,\"session\":\"" +
             std::to_string(x) + "\"},\n";
    }
    return out;
  }();
  return text;
}

// Level 6 and memLevel 8. window_bits 15 + 16 writes a gzip wrapper and 15 writes a zlib wrapper.
// The output is sized by deflateBound so that one Z_FINISH call finishes the stream, and it is
// then trimmed to total_out.
std::string zlib_compress(int window_bits) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, plain().size()), '\0');
  s.next_in = reinterpret_cast<const Bytef*>(plain().data());
  s.avail_in = static_cast<uInt>(plain().size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// n goes in as the buffer's capacity and comes back as the compressed size, which the resize
// keeps.
std::string brotli_compress() {
  std::size_t n = BrotliEncoderMaxCompressedSize(plain().size());
  std::string out(n, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain().size(),
                        reinterpret_cast<const std::uint8_t*>(plain().data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string zstd_compress() {
  std::string out(ZSTD_compressBound(plain().size()), '\0');
  // ZSTD_compress returns the number of bytes written, so the bound-sized buffer shrinks to the
  // frame.
  out.resize(ZSTD_compress(out.data(), out.size(), plain().data(), plain().size(), 3));
  return out;
}

// The values index both kTokens and coded()'s array, so all three must stay in the same order.
enum Coding { kGzip, kDeflate, kBrotli, kZstd };
const char* const kTokens[] = {"gzip", "deflate", "br", "zstd"};

// Each encoding is compressed once, on the first call, and the inputs are shared by every
// benchmark and iteration.
const std::string& coded(Coding c) {
  static const std::string data[] = {zlib_compress(15 + 16), zlib_compress(15), brotli_compress(),
                                     zstd_compress()};
  return data[c];
}

// Returns the decoded byte count, which callers compare with plain().size(). A body error is
// thrown rather than counted.
kestrine::asio::awaitable<std::size_t> drain(kestrine::Body body) {
  std::size_t total = 0;
  for (;;) {
    kestrine::BodyRead r = co_await body.read();
    if (r.is_error()) throw std::runtime_error(r.error);
    if (r.is_end()) co_return total;
    total += r.data.size();
  }
}

// The decoded body read to its end, fed from 16 KB network-sized chunks.
void BM_Streaming(benchmark::State& state) {
  // DenseRange(kGzip, kZstd) registers ranges 0 to 3, one run per coding.
  auto c = static_cast<Coding>(state.range(0));
  kestrine::HeaderMap headers;
  headers.append("Content-Encoding", kTokens[c]);
  for (auto _ : state) {
    // The chain is rebuilt every iteration over the compressed data cut into 16384-byte pieces.
    // std::get throws bad_variant_access if the result holds something other than a Body.
    auto body = kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                                  chunked_body(coded(c), 16384));
    std::size_t n = run_sync(drain(std::move(std::get<kestrine::Body>(body))));
    if (n != plain().size()) state.SkipWithError("wrong size");
  }
  state.SetLabel(kTokens[c]);
  // Throughput is measured in decoded bytes, so rates compare across codings that produce the same
  // output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_Streaming)->DenseRange(kGzip, kZstd);

// The whole input at once into a buffer of the right size.
void BM_OneShot(benchmark::State& state) {
  auto c = static_cast<Coding>(state.range(0));
  const std::string& in = coded(c);
  // Allocated once outside the loop and sized exactly to the decoded text. Larger output leaves n
  // short of the expected size.
  std::string out(plain().size(), '\0');
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  for (auto _ : state) {
    std::size_t n = 0;
    if (c == kGzip) {
      z_stream s{};
      inflateInit2(&s, 15 + 16);
      s.next_in = src;
      s.avail_in = static_cast<uInt>(in.size());
      s.next_out = dst;
      s.avail_out = static_cast<uInt>(out.size());
      if (inflate(&s, Z_FINISH) == Z_STREAM_END) n = s.total_out;
      inflateEnd(&s);
    } else if (c == kDeflate) {
      // uncompress expects the zlib wrapper, which the window-bits-15 data has.
      uLongf len = out.size();
      if (uncompress(dst, &len, src, in.size()) == Z_OK) n = len;
    } else if (c == kBrotli) {
      n = out.size();
      if (BrotliDecoderDecompress(in.size(), src, &n, dst) != BROTLI_DECODER_RESULT_SUCCESS) n = 0;
    } else {
      // On failure ZSTD_decompress returns an error code, never equal to plain().size(), so the
      // size check below also catches errors.
      n = ZSTD_decompress(dst, out.size(), src, in.size());
    }
    if (n != plain().size()) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kTokens[c]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_OneShot)->DenseRange(kGzip, kZstd);

// The library's own streaming API in a plain loop, with the chain's 4096-byte output and the
// same 16 KB input pieces: what streaming itself costs, without the chain.
void BM_LibraryStreaming(benchmark::State& state) {
  auto c = static_cast<Coding>(state.range(0));
  const std::string& in = coded(c);
  unsigned char out[4096];
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  for (auto _ : state) {
    std::size_t total = 0;
    std::size_t pos = 0;
    // A new 16 KB piece is fed only once the previous one is fully consumed. Each inflate call
    // gets a fresh 4096-byte window, and total adds what it filled.
    if (c == kGzip || c == kDeflate) {
      z_stream s{};
      inflateInit2(&s, c == kGzip ? 15 + 16 : 15);
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        if (s.avail_in == 0) {
          std::size_t n = std::min<std::size_t>(16384, in.size() - pos);
          s.next_in = src + pos;
          s.avail_in = static_cast<uInt>(n);
          pos += n;
        }
        s.next_out = out;
        s.avail_out = sizeof out;
        rc = inflate(&s, Z_NO_FLUSH);
        // Z_BUF_ERROR or a data error leaves total short, so the size check flags the run.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        total += sizeof out - s.avail_out;
      }
      inflateEnd(&s);
    } else if (c == kBrotli) {
      BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      std::size_t avail_in = 0;
      const std::uint8_t* next_in = src;
      BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
      // NEEDS_MORE_OUTPUT and NEEDS_MORE_INPUT both loop. Input is refilled only when avail_in
      // reaches zero.
      while (rc != BROTLI_DECODER_RESULT_SUCCESS && rc != BROTLI_DECODER_RESULT_ERROR) {
        if (avail_in == 0) {
          avail_in = std::min<std::size_t>(16384, in.size() - pos);
          next_in = src + pos;
          pos += avail_in;
        }
        std::size_t avail_out = sizeof out;
        std::uint8_t* next_out = out;
        rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        total += sizeof out - avail_out;
      }
      BrotliDecoderDestroyInstance(st);
    } else {
      ZSTD_DCtx* d = ZSTD_createDCtx();
      // Starts empty so the first pass loads the first piece. rc reaches 0 when the frame is
      // complete.
      ZSTD_inBuffer ib{src, 0, 0};
      std::size_t rc = 1;
      while (rc != 0 && !ZSTD_isError(rc)) {
        if (ib.pos == ib.size) {
          std::size_t n = std::min<std::size_t>(16384, in.size() - pos);
          ib = {src + pos, n, 0};
          pos += n;
        }
        ZSTD_outBuffer ob{out, sizeof out, 0};
        rc = ZSTD_decompressStream(d, &ob, &ib);
        total += ob.pos;
      }
      ZSTD_freeDCtx(d);
    }
    if (total != plain().size()) state.SkipWithError("wrong size");
    // Keeps the writes into out from being optimized away.
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kTokens[c]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain().size()));
}
BENCHMARK(BM_LibraryStreaming)->DenseRange(kGzip, kZstd);

}  // namespace
