#include <kestrine/decode.hpp>

#include "failure.hpp"

#define ZLIB_CONST
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace kestrine {

namespace {

using detail::fatal;
using Bytes = std::span<const unsigned char>;
using OutBytes = std::span<unsigned char>;

constexpr std::size_t buffered_reader_size = 8192;
constexpr std::size_t decoded_chunk_size = 4096;
// Real messages stack one coding, rarely two; each decoder holds its own state and buffer, so a
// longer chain is refused as an unsupported coding rather than built.
constexpr std::size_t max_stacked_codings = 8;

// What a decoder reads from: the bytes it may look at now, and a refill once they are used up.
class Input {
 public:
  struct Fill {
    enum class Kind { Data, End, Error } kind;
    std::string error;
  };

  virtual ~Input() = default;
  Bytes available() const { return {pos_, end_}; }
  void consume(std::size_t n) { pos_ += n; }
  // Only called once available() is empty.
  virtual asio::awaitable<Fill> fill() = 0;

 protected:
  void set(const unsigned char* data, std::size_t n) {
    pos_ = data;
    end_ = data + n;
  }

 private:
  const unsigned char* pos_ = nullptr;
  const unsigned char* end_ = nullptr;
};

// The first decoder reads the body's chunks in place, without a buffer of its own.
class BodyInput final : public Input {
 public:
  explicit BodyInput(Body body) : body_(std::move(body)) {}
  asio::awaitable<Fill> fill() override {
    BodyRead r = co_await body_.read();
    if (r.is_data()) {
      set(reinterpret_cast<const unsigned char*>(r.data.data()), r.data.size());
      co_return Fill{Fill::Kind::Data, {}};
    }
    if (r.is_end()) co_return Fill{Fill::Kind::End, {}};
    co_return Fill{Fill::Kind::Error, std::move(r.error)};
  }

 private:
  Body body_;
};

// One streaming decompressor over its input. read() hands out at least one byte per call until
// the end of the one stream it decodes; a failure comes after the bytes decoded before it.
class Decoder {
 public:
  struct Read {
    std::size_t size = 0;  // 0: the end
    std::optional<std::string> error;
  };

  explicit Decoder(std::unique_ptr<Input> input) : input_(std::move(input)) {}
  virtual ~Decoder() = default;

  asio::awaitable<Read> read(OutBytes out) {
    if (pending_error_) {
      finished_ = true;
      co_return Read{0, std::exchange(pending_error_, std::nullopt)};
    }
    if (finished_) co_return Read{};
    std::size_t produced = 0;
    for (;;) {
      Bytes in = input_->available();
      Step s = step(in, out.subspan(produced));
      input_->consume(s.consumed);
      produced += s.produced;
      if (s.status == Status::End) {
        finished_ = true;
        break;
      }
      if (s.status == Status::Error) {
        if (produced > 0) {
          pending_error_ = std::move(s.error);
          break;
        }
        finished_ = true;
        co_return Read{0, std::move(s.error)};
      }
      if (produced > 0) break;
      if (s.consumed > 0) continue;
      // No progress: the decompressor wants more input.
      if (!in.empty()) {
        finished_ = true;
        co_return Read{0, "decoder made no progress"};
      }
      Input::Fill f = co_await input_->fill();
      if (f.kind == Input::Fill::Kind::Data) continue;
      finished_ = true;
      if (f.kind == Input::Fill::Kind::Error) co_return Read{0, std::move(f.error)};
      if (cut_short_is_end()) co_return Read{};
      co_return Read{0, "unexpected end of file"};
    }
    co_return Read{produced, {}};
  }

 protected:
  enum class Status { Ok, End, Error };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    Status status = Status::Ok;
    std::string error;
  };
  // One call of the decompressor.
  virtual Step step(Bytes in, OutBytes out) = 0;
  // Whether input that ends inside the stream ends the decoded data normally.
  virtual bool cut_short_is_end() const { return false; }

 private:
  std::unique_ptr<Input> input_;
  std::optional<std::string> pending_error_;
  bool finished_ = false;
};

// Every decoder after the first reads the one before it through an 8192-byte buffer.
class BufferedInput final : public Input {
 public:
  explicit BufferedInput(std::unique_ptr<Decoder> inner)
      : inner_(std::move(inner)), buffer_(new unsigned char[buffered_reader_size]) {}
  asio::awaitable<Fill> fill() override {
    Decoder::Read r = co_await inner_->read({buffer_.get(), buffered_reader_size});
    if (r.error) co_return Fill{Fill::Kind::Error, std::move(*r.error)};
    if (r.size == 0) co_return Fill{Fill::Kind::End, {}};
    set(buffer_.get(), r.size);
    co_return Fill{Fill::Kind::Data, {}};
  }

 private:
  std::unique_ptr<Decoder> inner_;
  std::unique_ptr<unsigned char[]> buffer_;
};

class ZlibDecoder final : public Decoder {
 public:
  // 15 + 16: a gzip member; 15: the zlib wrapper, which raw deflate data lacks.
  ZlibDecoder(std::unique_ptr<Input> input, int window_bits) : Decoder(std::move(input)) {
    // zlib fails here only when memory runs out.
    if (inflateInit2(&stream_, window_bits) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

 private:
  Step step(Bytes in, OutBytes out) override {
    stream_.next_in = in.data();
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&stream_, Z_NO_FLUSH);
    Step s;
    s.consumed = in.size() - stream_.avail_in;
    s.produced = out.size() - stream_.avail_out;
    if (rc == Z_STREAM_END) {
      s.status = Status::End;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.status = Status::Error;
      s.error = stream_.msg ? stream_.msg : zError(rc);
    }
    return s;
  }

  z_stream stream_{};
};

class BrotliDecoder final : public Decoder {
 public:
  explicit BrotliDecoder(std::unique_ptr<Input> input)
      : Decoder(std::move(input)), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

 private:
  Step step(Bytes in, OutBytes out) override {
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::size_t avail_out = out.size();
    std::uint8_t* next_out = out.data();
    BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    Step s;
    s.consumed = in.size() - avail_in;
    s.produced = out.size() - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      s.status = Status::End;
    } else if (rc == BROTLI_DECODER_RESULT_ERROR) {
      s.status = Status::Error;
      s.error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
    }
    return s;
  }

  BrotliDecoderState* state_;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<Input> input)
      : Decoder(std::move(input)), context_(ZSTD_createDCtx()) {
    if (!context_) fatal("zstd returned null pointer when creating new context");
    if (ZSTD_isError(ZSTD_initDStream(context_)))
      fatal("zstd failed to initialise the decompression stream");
    if (ZSTD_isError(ZSTD_DCtx_loadDictionary(context_, nullptr, 0)))
      fatal("zstd failed to load the empty dictionary");
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

 private:
  Step step(Bytes in, OutBytes out) override {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    std::size_t rc = ZSTD_decompressStream(context_, &ob, &ib);
    Step s;
    s.consumed = ib.pos;
    s.produced = ob.pos;
    if (ZSTD_isError(rc)) {
      s.status = Status::Error;
      s.error = ZSTD_getErrorName(rc);
    } else if (rc == 0) {
      s.status = Status::End;  // the frame is complete and flushed
    }
    return s;
  }
  bool cut_short_is_end() const override { return true; }

  ZSTD_DCtx* context_;
};

class DecodedBodySource final : public BodySource {
 public:
  explicit DecodedBodySource(std::unique_ptr<Decoder> last)
      : last_(std::move(last)), buffer_(new unsigned char[decoded_chunk_size]) {}
  asio::awaitable<BodyRead> read() override {
    Decoder::Read r = co_await last_->read({buffer_.get(), decoded_chunk_size});
    if (r.error) co_return BodyRead::failure(std::move(*r.error));
    if (r.size == 0) co_return BodyRead::end();
    co_return BodyRead::chunk({reinterpret_cast<const char*>(buffer_.get()), r.size});
  }

 private:
  std::unique_ptr<Decoder> last_;
  std::unique_ptr<unsigned char[]> buffer_;
};

std::unique_ptr<Decoder> make_decoder(std::string_view token, std::unique_ptr<Input>& input) {
  if (token == "gzip" || token == "x-gzip")
    return std::make_unique<ZlibDecoder>(std::move(input), 15 + 16);
  if (token == "deflate") return std::make_unique<ZlibDecoder>(std::move(input), 15);
  if (token == "br") return std::make_unique<BrotliDecoder>(std::move(input));
  if (token == "zstd") return std::make_unique<ZstdDecoder>(std::move(input));
  return nullptr;
}

}  // namespace

DecodedBody decode_content_encoding(ContentEncodingTokens tokens, Body body) {
  std::unique_ptr<Decoder> last;
  std::size_t built = 0;
  while (auto token = tokens.next()) {
    if (*token == "identity") continue;
    if (++built > max_stacked_codings) return ProxyError::decode();
    std::unique_ptr<Input> input;
    if (last)
      input = std::make_unique<BufferedInput>(std::move(last));
    else
      input = std::make_unique<BodyInput>(std::move(body));
    last = make_decoder(*token, input);
    if (!last) return ProxyError::decode();  // `input` takes the body and the chain with it
  }
  if (!last) return body;
  return Body(std::make_unique<DecodedBodySource>(std::move(last)));
}

}  // namespace kestrine
