/*
 * Reads and writes HTTP/1 messages over a ByteStream and prepares their headers for forwarding.
 * MessageReader keeps one growable buffer that a fresh parser consumes per message. read_head
 * comes first; read_body, discard_body and the framing queries then describe that head's body, and
 * take_buffered hands over any leftover bytes. The header helpers settle Content-Length and
 * chunked framing and strip hop-by-hop fields. write_message sends a head and a body with the
 * chosen framing, and moves a large untouched socket body straight from socket to socket when it
 * can.
 */
#include "http1_codec.hpp"

#include "socket_splice.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <charconv>
#include <span>
#include <tuple>

namespace kestrine::detail {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Strips spaces and tabs, HTTP's optional whitespace, from both ends.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

template <bool R>
MessageReader<R>::MessageReader(ByteStream& stream) : stream_(&stream), buffer_(max_read_buffer) {
  buffer_.reserve(initial_read_buffer);
}

template <bool R>
MessageReader<R>::~MessageReader() = default;

template <bool R>
std::string_view MessageReader<R>::buffered() const {
  // The view lasts only until the next fill or consume changes the buffer.
  auto d = buffer_.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

template <bool R>
asio::awaitable<error_code> MessageReader<R>::fill(asio::cancellation_slot slot) {
  // With no stream held, every read fails with not_connected.
  if (!stream_) co_return asio::error::not_connected;
  std::size_t room = buffer_.max_size() - buffer_.size();
  // A full buffer cannot take more; read_head checks the same ceiling first and reports TooLarge.
  if (room == 0) co_return asio::error::no_buffer_space;
  // Large reads only inside a body: a keep-alive connection waiting for its next head keeps the
  // small buffer it started with.
  const bool in_body = parser_ && parser_->is_header_done() && !parser_->is_done();
  // Outside a body, with capacity 4096 and 1000 bytes held, the read asks for 3096, or
  // initial_read_buffer / 2 if that is larger. Inside a body it asks for body_read_size. Both are
  // capped by the room left under the ceiling.
  std::size_t want =
      std::min(room, in_body ? body_read_size
                             : std::max<std::size_t>(buffer_.capacity() - buffer_.size(),
                                                     initial_read_buffer / 2));
  // Part of a message is here and the rest is not: what came is acknowledged at once. A peer
  // with Nagle on holds the rest (a body written after its head) until then, which a delayed
  // ACK would leave for 40 ms.
  if (parser_ && !parser_->is_done() && (parser_->got_some() || buffer_.size() != 0))
    if (auto* socket = stream_->tcp_socket()) detail::acknowledge_now(*socket);
  auto [ec, n] = co_await stream_->async_read_some(buffer_.prepare(want),
                                                   asio::bind_cancellation_slot(slot, use_nothrow));
  buffer_.commit(n);
  // Bytes that arrived together with an error are kept and the error is dropped, so the caller
  // parses them first.
  if (ec && n != 0) ec = {};
  // last_error_ records only failures that came with no data.
  if (ec) last_error_ = ec;
  co_return ec;
}

template <bool R>
asio::awaitable<HeadStatus> MessageReader<R>::read_head(Head& head, bool no_body) {
  // Each message gets a new parser, and any earlier rest_taken_ no longer ends the body.
  parser_.emplace();
  rest_taken_ = false;
  // A head is limited to the buffer's ceiling, so a head that could never fit reports header_limit
  // and comes back as TooLarge.
  parser_->header_limit(static_cast<std::uint32_t>(max_read_buffer));
  parser_->body_limit(boost::none);
  // Only the reader with R false is told to skip the body; the void cast keeps no_body used for
  // the other instantiation.
  if constexpr (!R) parser_->skip(no_body);
  (void)no_body;
  parser_->head = &head;
  parser_->chunk = &chunk_;
  // Room for a usual head's fields at once, not grown by doubling field by field.
  head.headers.reserve(typical_field_count);
  // Distinguishes a peer closing cleanly between messages (Closed) from one closing partway
  // through a head (Failed).
  bool got_bytes = buffer_.size() != 0;
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (!ec && parser_->is_header_done()) {
        parser_->head = nullptr;  // the head may move on before the body is read
        co_return HeadStatus::Ok;
      }
      if (ec == http::error::header_limit) co_return HeadStatus::TooLarge;
      if (ec && ec != http::error::need_more) co_return HeadStatus::Malformed;
      // The parser took bytes without finishing, so it is tried again on what is left before
      // reading more.
      if (!ec && n != 0) continue;
    }
    if (buffer_.size() >= buffer_.max_size()) co_return HeadStatus::TooLarge;
    error_code ec = co_await fill();
    if (ec) {
      // End of stream before any byte of this head is a clean close; any other read error, or end
      // of stream after some bytes, is a failure.
      co_return (ec == asio::error::eof && !got_bytes) ? HeadStatus::Closed : HeadStatus::Failed;
    }
    got_bytes = true;
  }
}

template <bool R>
bool MessageReader<R>::body_done() const {
  // With no parser there is no body pending; rest_taken_ also marks the body as done.
  return !parser_ || parser_->is_done() || rest_taken_;
}

template <bool R>
bool MessageReader<R>::keep_alive() const {
  return parser_ && parser_->is_header_done() && parser_->keep_alive();
}

template <bool R>
bool MessageReader<R>::chunked() const {
  return parser_ && parser_->is_header_done() && parser_->chunked();
}

template <bool R>
std::optional<std::uint64_t> MessageReader<R>::body_remaining() const {
  if (body_done()) return 0;
  // Chunked bodies and bodies that run until close have no known remainder.
  if (parser_->chunked() || parser_->need_eof()) return std::nullopt;
  if (auto n = parser_->content_length_remaining()) return *n;
  return std::nullopt;
}

template <bool R>
std::optional<std::uint64_t> MessageReader<R>::unread_body() const {
  // Returns a count only when no body byte is buffered, the stream is still held and the length is
  // known, so the whole remainder is still unread on the stream.
  if (!stream_ || body_done() || buffer_.size() != 0) return std::nullopt;
  if (!parser_->is_header_done() || parser_->chunked() || parser_->need_eof()) return std::nullopt;
  if (auto n = parser_->content_length_remaining()) return *n;
  return std::nullopt;
}

template <bool R>
asio::awaitable<BodyRead> MessageReader<R>::read_body() {
  if (body_done()) co_return BodyRead::end();
  if (!stream_) co_return BodyRead::failure("connection handed over");
  chunk_.clear();
  parser_->piece = {};
  // Eager parsing lets one put go on past the header into the body.
  parser_->eager(true);
  for (;;) {
    if (buffer_.size() != 0) {
      error_code ec;
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec && ec != http::error::need_more) {
        last_error_ = ec;
        co_return BodyRead::failure(ec.message());
      }
      // A view into buffer_: the next fill, which may move its bytes, comes with the next call.
      if (!parser_->piece.empty()) co_return BodyRead::chunk(parser_->piece);
      // Otherwise the body data collected in chunk_ is returned.
      if (!chunk_.empty()) co_return BodyRead::chunk(chunk_);
      if (parser_->is_done()) co_return BodyRead::end();
      if (!ec && n != 0) continue;
    }
    // The caller's cancellation reaches the read: a body reader may give up on a stalled peer.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    error_code ec = co_await fill(cs.slot());
    if (ec == asio::error::eof) {
      error_code e2;
      // put_eof succeeds only where the body may end at close, such as a body that runs until
      // close; a missing Content-Length or chunked remainder fails.
      parser_->put_eof(e2);
      if (e2) {
        last_error_ = e2;
        co_return BodyRead::failure("connection closed before the body ended");
      }
      co_return BodyRead::end();
    }
    if (ec) co_return BodyRead::failure(ec.message());
  }
}

template <bool R>
asio::awaitable<bool> MessageReader<R>::discard_body(std::uint64_t limit) {
  std::uint64_t seen = 0;
  while (!body_done()) {
    // The limit is checked before each read, so up to limit plus one piece may be read before
    // giving up. With limit 0, the first piece is still read, and any non-empty piece ends the
    // next pass with false.
    if (seen > limit) co_return false;
    BodyRead r = co_await read_body();
    if (r.is_error()) co_return false;
    if (r.is_end()) break;
    seen += r.data.size();
  }
  co_return true;
}

template <bool R>
std::string MessageReader<R>::take_buffered() {
  std::string out(buffered());
  buffer_.consume(buffer_.size());
  return out;
}

// The member definitions live in this file, so both forms are instantiated here.
template class MessageReader<true>;
template class MessageReader<false>;

// --- writing ------------------------------------------------------------------------------

void append_header_line(std::string& out, std::string_view name, std::string_view value,
                        NameCase c) {
  switch (c) {
    case NameCase::AsStored:
      out.append(name);
      break;
    case NameCase::Lower:
      for (char ch : name) out.push_back(lower(ch));
      break;
    // Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest:
    // "x-API-key" becomes "X-Api-Key".
    case NameCase::Title: {
      bool start = true;
      for (char ch : name) {
        out.push_back(start ? upper(ch) : lower(ch));
        start = ch == '-';
      }
      break;
    }
  }
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void append_header_lines(std::string& out, const HeaderMap& headers, NameCase c) {
  for (const auto& f : headers) append_header_line(out, f.name, f.value, c);
}

// Uses only the first Content-Length field, and its whole trimmed value must be digits: " 12 "
// gives 12, while "1,2", an empty value or one beyond 64 bits gives nothing.
std::optional<std::uint64_t> content_length(const HeaderMap& headers) {
  auto v = headers.get("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto s = trim_ows(*v);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

bool transfer_chunked(const HeaderMap& headers) {
  bool chunked = false;
  for (const auto& f : headers) {
    if (!iequals(f.name, "transfer-encoding")) continue;
    // The last coding of the last header decides.
    std::string_view v = f.value;
    auto comma = v.rfind(',');
    auto last = comma == std::string_view::npos ? v : v.substr(comma + 1);
    // "gzip, chunked" counts as chunked and "chunked, gzip" does not; a later field reading "gzip"
    // overrides an earlier "chunked".
    chunked = iequals(trim_ows(last), "chunked");
  }
  return chunked;
}

namespace {

// Calls `f` with each trimmed element of a comma-separated value.
template <class F>
void for_each_element(std::string_view v, F&& f) {
  // Empty elements are passed on too: "a,,b" yields "a", "" and "b", and an empty value yields one
  // empty element.
  for (;;) {
    auto comma = v.find(',');
    f(trim_ows(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

// Returns whether the message's framing can be accepted, rewriting Content-Length to one canonical
// field when needed. With any Transfer-Encoding field, it accepts only a single such field whose
// whole value is "chunked" and no Content-Length. Otherwise every Content-Length element across
// all fields must be digits and all must agree.
bool settle_framing(HeaderMap& headers) {
  std::size_t codings = 0, lengths = 0;
  std::string_view coding, first_length;
  for (const auto& f : headers) {
    if (iequals(f.name, "transfer-encoding")) {
      if (!codings++) coding = f.value;
    } else if (iequals(f.name, "content-length")) {
      if (!lengths++) first_length = f.value;
    }
  }
  if (codings) return codings == 1 && !lengths && iequals(trim_ows(coding), "chunked");
  if (!lengths) return true;
  std::optional<std::uint64_t> value;
  bool ok = true;
  for (const auto& f : headers) {
    if (!iequals(f.name, "content-length")) continue;
    for_each_element(f.value, [&](std::string_view e) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), n);
      // Elements are compared as numbers, so "10, 010" agrees on 10 while "10, 11" or "10," fails.
      if (e.empty() || ec != std::errc() || p != e.data() + e.size() || (value && *value != n))
        ok = false;
      value = n;
    });
  }
  if (!ok) return false;
  // 24 bytes hold the largest 64-bit value, which has 20 digits.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *value);
  (void)ec;
  const std::string_view canonical(digits, static_cast<std::size_t>(end - digits));
  // The field is rewritten only when there were several fields or the first one's text differs
  // from the digits, as "010" or " 5" would.
  if (lengths > 1 || first_length != canonical)
    headers.set("content-length", std::string(canonical));
  return true;
}

// Joins the values of every Connection field into one comma-separated list.
HopByHop::HopByHop(const HeaderMap& headers) {
  for (const auto& f : headers) {
    if (!iequals(f.name, "connection")) continue;
    if (!listed_.empty()) listed_.push_back(',');
    listed_.append(f.value);
  }
}

bool HopByHop::drops(std::string_view name) const {
  static constexpr std::array<std::string_view, 6> always = {
      "connection", "keep-alive", "proxy-connection", "te", "trailer", "upgrade"};
  for (auto n : always)
    if (iequals(name, n)) return true;
  // The framing headers are settled separately; naming them in Connection does not drop them.
  if (is_framing_header(name)) return false;
  bool listed = false;
  for_each_element(listed_, [&](std::string_view e) {
    // Empty elements from stray commas name nothing.
    if (!e.empty() && iequals(name, e)) listed = true;
  });
  return listed;
}

void drop_hop_by_hop(HeaderMap& headers, bool keep_upgrade) {
  // The Connection values are copied out first: removal moves the fields about.
  const HopByHop hop(headers);
  headers.remove_if([&](const HeaderField& f) {
    // With keep_upgrade, the Connection and Upgrade fields stay, but other names listed in
    // Connection are still dropped.
    const bool upgrade_field = iequals(f.name, "connection") || iequals(f.name, "upgrade");
    return hop.drops(f.name) && !(keep_upgrade && upgrade_field);
  });
}

namespace {

// With Nagle's algorithm on, the last piece of a message written in several goes can be held
// behind an earlier small segment until the peer's delayed ACK (40 ms), while the peer waits for
// that piece before it answers. Turning no-delay on sends what is queued; turning it off again
// leaves Nagle on for everything else.
void push_queued(ByteStream& stream) {
  asio::ip::tcp::socket* s = stream.tcp_socket();
  // Streams without a TCP socket are left as they are.
  if (!s) return;
  error_code ec;
  asio::ip::tcp::no_delay on;
  s->get_option(on, ec);
  // If no-delay is already on, nothing is held back by Nagle's algorithm.
  if (ec || on.value()) return;
  s->set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) s->set_option(asio::ip::tcp::no_delay(false), ec);
}

}  // namespace

asio::awaitable<error_code> write_message(ByteStream& stream, std::string_view head, Body& body,
                                          Framing framing, std::uint64_t length,
                                          WriteProgress* progress) {
  static constexpr std::string_view crlf = "\r\n";
  static constexpr std::string_view last_chunk = "0\r\n\r\n";
  // With no framing, only the head is written and the body is never read.
  if (framing == Framing::None) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), use_nothrow);
    if (progress) progress->wrote = n != 0;
    co_return ec;
  }
  std::uint64_t sent = 0;
  bool head_pending = true;
  bool wrote_before = false;  // an earlier write of this message
  char size_line[24];
  // The rest of a large body that nobody changes goes from socket to socket unread.
  asio::ip::tcp::socket* to = framing == Framing::Length ? stream.plain_socket() : nullptr;
  auto* from = to ? dynamic_cast<SocketBody*>(body.live_source()) : nullptr;
  for (;;) {
    if (auto rest = from ? from->unread_rest() : std::nullopt;
        rest && rest->bytes >= splice_min_bytes && rest->bytes == length - sent) {
      if (head_pending) {
        // Held back to go out in one segment with the body's start.
        error_code ec;
        std::size_t n = stream.try_write_more(asio::buffer(head), ec);
        // Whatever the non-blocking try left unsent goes out by an async write, starting at offset
        // n.
        if (n < head.size())
          std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(head) + n, use_nothrow);
        if (progress && n != 0) progress->wrote = true;
        if (ec) co_return ec;
        head_pending = false;
      }
      SpliceResult moved = co_await splice_between(*rest->socket, *to, rest->bytes, rest->stall);
      // When splicing cannot be used, the body is read and written the ordinary way.
      if (moved.unavailable) {
        from = nullptr;
        continue;
      }
      if (progress && moved.written != 0) progress->wrote = true;
      if (moved.ec) {
        from->abandon();
        if (progress && moved.source_failed) progress->body_failed = true;
        // A failing source is reported as connection_aborted; a failing destination returns its
        // own code.
        co_return moved.source_failed ? asio::error::connection_aborted : moved.ec;
      }
      from->taken();
      sent += rest->bytes;
      // The spliced body may end in a small segment that Nagle would hold.
      push_queued(stream);
      from = nullptr;
      continue;
    }
    BodyRead r = co_await body.read();
    if (r.is_error()) {
      if (progress) progress->body_failed = true;
      co_return asio::error::connection_aborted;
    }
    // At most five buffers: the head, a chunk size line, the data, its CRLF and the last chunk.
    std::array<asio::const_buffer, 5> bufs;
    std::size_t count = 0;
    if (head_pending) bufs[count++] = asio::buffer(head);
    if (r.is_data()) {
      // A piece that would exceed the declared length fails before anything of it is written.
      if (framing == Framing::Length && r.data.size() > length - sent) {
        if (progress) progress->body_failed = true;
        co_return http::error::body_limit;
      }
      sent += r.data.size();
      if (framing == Framing::Chunked) {
        // The size is written in hex, so 300 bytes give "12c\r\n". Writing stops at 20 characters,
        // which leaves room for the CRLF.
        auto [p, e] = std::to_chars(size_line, size_line + 20, r.data.size(), 16);
        (void)e;
        p[0] = '\r';
        p[1] = '\n';
        bufs[count++] = asio::buffer(size_line, static_cast<std::size_t>(p + 2 - size_line));
        bufs[count++] = asio::buffer(r.data);
        bufs[count++] = asio::buffer(crlf);
      } else {
        bufs[count++] = asio::buffer(r.data);
      }
    }
    // The end is reached either by an end read or by a body that reports its end along with its
    // last data.
    bool end = r.is_end() || body.is_end_stream();
    if (end) {
      // A body shorter than its declared length still writes what it has, then fails with
      // partial_message.
      if (framing == Framing::Length && sent != length) {
        if (progress) progress->body_failed = true;
        if (count) co_await asio::async_write(stream, std::span(bufs.data(), count), use_nothrow);
        co_return http::error::partial_message;
      }
      if (framing == Framing::Chunked) bufs[count++] = asio::buffer(last_chunk);
    }
    if (count) {
      auto [ec, n] = co_await asio::async_write(stream, std::span(bufs.data(), count), use_nothrow);
      if (progress && n != 0) progress->wrote = true;
      if (ec) {
        // The piece is kept only when nothing of this message has reached the stream.
        if (progress && !progress->wrote && r.is_data()) progress->unsent.assign(r.data);
        co_return ec;
      }
      // A message sent in a single write needs no push; one sent in several may have its last
      // piece held by Nagle.
      if (end && wrote_before) push_queued(stream);
      wrote_before = true;
    }
    head_pending = false;
    if (end) {
      // Let the body see its end (an upstream body hands its connection back then).
      if (!r.is_end()) co_await body.read();
      co_return error_code{};
    }
  }
}

}  // namespace kestrine::detail
