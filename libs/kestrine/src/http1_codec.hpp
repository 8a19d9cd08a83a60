#pragma once
// HTTP/1 reading and writing over a ByteStream, shared by the connection layer and the upstream
// client. Heads are parsed by Beast straight into the engine's message types; bodies stream
// through a per-connection buffer and are never collected.
#include <kestrine/message.hpp>

#include "failure.hpp"
#include "stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrine::detail {

constexpr std::size_t initial_read_buffer = 8192;
constexpr std::size_t max_read_buffer = 417792;
constexpr std::size_t body_read_size = 65536;
constexpr std::size_t typical_field_count = 16;

enum class NameCase { AsStored, Title, Lower };

enum class HeadStatus { Ok, Closed, TooLarge, Malformed, Failed };

inline HttpVersion to_version(int v) {
  if (v <= 9) return HttpVersion::Http09;
  if (v == 10) return HttpVersion::Http10;
  if (v >= 20) return HttpVersion::Http2;
  return HttpVersion::Http11;
}

template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using Head = std::conditional_t<isRequest, Request, Response>;
  Head* head = nullptr;
  // The body bytes of one put(): a view into the reader's buffer when they came as one piece
  // (no copy), else gathered in `chunk`.
  std::string* chunk = nullptr;
  std::string_view piece;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    if constexpr (isRequest) {
      head->method.assign(method.data(), method.size());
      head->uri.assign(target.data(), target.size());
      head->version = to_version(version);
    }
  }
  void on_response_impl(int code, boost::beast::string_view, int version,
                        boost::system::error_code&) override {
    if constexpr (!isRequest) {
      head->status = static_cast<std::uint16_t>(code);
      head->version = to_version(version);
    }
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override {
    // Trailer fields arrive once the head has been handed on; they are dropped.
    if (head) head->headers.append(std::string(name), std::string(value));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::system::error_code&) override {}
  void take(boost::beast::string_view body) {
    if (piece.empty() && chunk->empty()) {
      piece = std::string_view(body.data(), body.size());
      return;
    }
    if (!piece.empty()) {
      chunk->assign(piece);
      piece = {};
    }
    chunk->append(body.data(), body.size());
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    take(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code&) override {
    take(body);
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

template <bool isRequest>
class MessageReader {
 public:
  using Head = std::conditional_t<isRequest, Request, Response>;

  explicit MessageReader(ByteStream& stream);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  bool has_buffered() const { return buffer_.size() != 0; }
  std::string_view buffered() const;
  // One read into the buffer. Returns the read's error (eof when the peer closed).
  boost::asio::awaitable<boost::system::error_code> fill(boost::asio::cancellation_slot slot = {});

  // Parses the next head into `head`. `no_body`: the response answers HEAD (responses only).
  boost::asio::awaitable<HeadStatus> read_head(Head& head, bool no_body = false);

  bool body_done() const;
  bool keep_alive() const;
  bool chunked() const;
  std::optional<std::uint64_t> body_remaining() const;
  // The length of the rest of the body when all of it is still unread in the stream: nothing of
  // it buffered, its length known from the head.
  std::optional<std::uint64_t> unread_body() const;
  // The unread rest was taken from the stream by someone else: the body is done.
  void take_unread() { rest_taken_ = true; }
  // The next piece of the current body, valid until the next call; End once the body is done.
  // Cancelling the awaiting task cancels a pending read (the body then fails).
  boost::asio::awaitable<BodyRead> read_body();
  // Reads and drops up to `limit` bytes of the current body; true when it is then done.
  boost::asio::awaitable<bool> discard_body(std::uint64_t limit);

  // The bytes buffered past the current head, taken out of the reader.
  std::string take_buffered();
  // The stream now belongs to someone else: later body reads fail.
  void detach() { stream_ = nullptr; }
  bool attached() const { return stream_ != nullptr; }
  ByteStream* stream() const { return stream_; }
  boost::system::error_code last_error() const { return last_error_; }

 private:
  ByteStream* stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<HeadParser<isRequest>> parser_;
  std::string chunk_;
  boost::system::error_code last_error_;
  bool rest_taken_ = false;
};

using RequestReader = MessageReader<true>;
using ResponseReader = MessageReader<false>;

// "name: value\r\n" in the given case.
void append_header_line(std::string& out, std::string_view name, std::string_view value,
                        NameCase c);
void append_header_lines(std::string& out, const HeaderMap& headers, NameCase c);

enum class Framing { None, Length, Chunked, Close };

// How far a failed write got.
struct WriteProgress {
  bool wrote = false;        // some bytes went out
  bool body_failed = false;  // the body itself failed
  std::string unsent;        // nothing went out: the body's chunk that had been read for it
};

// Writes a complete head and then `body` in `framing` (`length` bytes for Length). A body that
// fails, or yields another number of bytes than promised, fails the write.
boost::asio::awaitable<boost::system::error_code> write_message(ByteStream& stream,
                                                                std::string_view head, Body& body,
                                                                Framing framing,
                                                                std::uint64_t length,
                                                                WriteProgress* progress = nullptr);

// Value of Content-Length when the header is present and valid.
std::optional<std::uint64_t> content_length(const HeaderMap& headers);
// True when the last Transfer-Encoding coding is chunked.
bool transfer_chunked(const HeaderMap& headers);

// Content-Length and Transfer-Encoding as the proxy forwards them: a Content-Length list of
// equal values becomes one value; false for differing or malformed lengths, for both headers
// together, and for a Transfer-Encoding other than exactly "chunked".
bool settle_framing(HeaderMap& headers);
bool is_framing_header(std::string_view name);

// The headers that belong to one connection: Connection and every name it lists, Keep-Alive,
// Proxy-Connection, TE, Trailer and Upgrade.
class HopByHop {
 public:
  explicit HopByHop(const HeaderMap& headers);
  bool drops(std::string_view name) const;

 private:
  std::string listed_;  // every Connection value, joined by commas
};
// Removes them; Connection and Upgrade stay on a websocket answer when `keep_upgrade`.
void drop_hop_by_hop(HeaderMap& headers, bool keep_upgrade);

}  // namespace kestrine::detail
