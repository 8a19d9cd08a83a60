#include "websocket_endpoint.hpp"

#include "executor.hpp"
#include "http1_codec.hpp"
#include "limits.hpp"
#include "memory.hpp"

#include "routine.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace kestrine::detail {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Outgoing buffers above this size are given back once written: small messages reuse them, and
// an idle conversation holds little.
constexpr std::size_t kept_buffer = 4096;
// A message's payload up to this size is copied into the outgoing queue's shared piece; a larger
// one is moved there whole, so a large message is held once, not copied for its write.
constexpr std::size_t copied_payload = 16384;
// Most of a message's buffer prepared for the next read at once: the buffer grows with what
// arrives, never with the length a frame header declares.
constexpr std::size_t read_room = std::size_t(256) << 10;
// Pings, pongs and closes received and not yet taken by the forwarder: past this many the
// endpoint stops reading its peer until the forwarder catches up, as the forwarder itself stops
// receiving while the other side's send is stalled.
constexpr std::size_t max_queued_controls = 64;
// Our own answers to pings waiting for a peer that does not read: past this many bytes a ping
// goes unanswered (a peer may answer only the latest of several pings).
constexpr std::size_t max_queued_pongs = 16384;
// A message that finds the server's budget spent waits this long, a step at a time, for others
// to be sent on before its connection is closed with 1013.
constexpr auto budget_wait = std::chrono::seconds(2);
constexpr auto budget_step = std::chrono::milliseconds(20);
// Messages at least this large make the freed heap worth handing back.
constexpr std::size_t large_message = std::size_t(1) << 20;

// Wakes the tasks waiting on it; all of them run on the endpoint's strand, so a notify is never
// lost between a check of the state and the wait.
class Signal {
 public:
  explicit Signal(const Strand& s) : timer_(s, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() { co_await timer_.async_wait(use_nothrow); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

template <class Buffers, class Handler>
void pipe_read(WsEndpoint::Core& core, const Buffers& buffers, Handler&& handler);
template <class Buffers, class Handler>
void pipe_write(WsEndpoint::Core& core, const Buffers& buffers, Handler&& handler);

// The layer under Beast: reads come from `prefix` first, writes go to the outgoing queue.
class WsPipe {
 public:
  using executor_type = asio::any_io_executor;
  WsPipe(WsEndpoint::Core* core, const Strand& strand) : core_(core), strand_(strand) {}
  executor_type get_executor() const noexcept { return strand_; }
  WsEndpoint::Core& core() const noexcept { return *core_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, WsEndpoint::Core* core, const MutableBuffers& b) {
          pipe_read(*core, b, std::move(handler));
        },
        token, core_, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, WsEndpoint::Core* core, const ConstBuffers& b) {
          pipe_write(*core, b, std::move(handler));
        },
        token, core_, buffers);
  }

 private:
  WsEndpoint::Core* core_;
  asio::any_io_executor strand_;
};

struct WsEndpoint::Core : std::enable_shared_from_this<Core> {
  Core(std::unique_ptr<ByteStream> s, Strand on, std::shared_ptr<const EngineLimits> l)
      : strand(std::move(on)),
        stream(std::move(s)),
        limits(std::move(l)),
        receiving(strand),
        delivering(strand),
        flushed(strand),
        arrived(strand),
        room(strand),
        ws(this, strand) {
    ws.read_message_max(ws_message_max);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // Pings, pongs and closes surface here during a read; Beast answers pings and closes itself.
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      WsMessage m;
      if (kind == websocket::frame_type::close) {
        m.kind = WsMessage::Kind::Close;
        const auto& cr = ws.reason();
        if (cr.code != websocket::close_code::none) {
          m.close_code = cr.code;
          m.close_reason.assign(cr.reason.data(), cr.reason.size());
        }
      } else {
        // Beast has answered it. The relay sends a message on whole, so a ping amid its
        // fragments has no place on the other connection: passed on, it would be answered
        // there as well and its sender would get two pongs.
        if (kind == websocket::frame_type::ping && in_message) return;
        m.kind =
            kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
        m.payload.assign(payload.data(), payload.size());
      }
      controls.push_back(std::move(m));
      arrived.notify();
    });
  }

  // --- the pipe under Beast (strand only) ---

  template <class Buffers>
  std::size_t take_prefix(const Buffers& buffers) {
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(prefix) + prefix_used);
    prefix_used += n;
    if (prefix_used == prefix.size()) {
      std::string().swap(prefix);
      prefix_used = 0;
    }
    return n;
  }

  // Handshake answers are Beast's business only; after a close of ours nothing more may go out.
  bool accepting() const { return !swallow && !close_sent && !write_error; }

  template <class Buffers>
  void enqueue(const Buffers& buffers) {
    if (!accepting()) return;
    if (is_pong(buffers)) {
      if (queued_pongs >= max_queued_pongs) return;
      queued_pongs += asio::buffer_size(buffers);
    }
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      append_small({static_cast<const char*>(b.data()), b.size()});
    }
    drain();
  }

  // Small writes share the queue's last piece while nothing larger has been queued after it.
  void append_small(std::string_view bytes) {
    if (!tail_shared) {
      out.push_back(std::move(spare));
      spare = std::string();
      tail_shared = true;
    }
    out.back().append(bytes);
  }

  void append_piece(std::string&& bytes) {
    if (bytes.size() <= copied_payload) {
      append_small(bytes);
      return;
    }
    out.push_back(std::move(bytes));
    tail_shared = false;
  }

  // Beast writes a control frame in one piece, header first.
  template <class Buffers>
  static bool is_pong(const Buffers& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    if (it == asio::buffer_sequence_end(buffers) || asio::buffer_size(buffers) > 2 + 4 + 125)
      return false;
    asio::const_buffer first(*it);
    return first.size() > 0 && static_cast<const unsigned char*>(first.data())[0] == 0x8A;
  }

  void drain() {
    while (!draining && !out.empty()) {
      queued_pongs = 0;
      writing.swap(out);
      tail_shared = false;
      // One piece (a small message with its header) that the socket takes at once is done
      // here: its send completes without a round trip through the runtime. Several pieces go
      // out in one gathered write instead, so that no header leaves alone to meet Nagle.
      std::size_t done = 0;
      error_code ec = asio::error::would_block;
      if (writing.size() == 1) {
        while (done < writing[0].size()) {
          done += stream->try_write_some(asio::buffer(writing[0]) + done, ec);
          if (ec) break;
        }
        if (done == writing[0].size()) ec = {};
      }
      if (ec != asio::error::would_block) {
        finish_write(ec);
        continue;
      }
      draining = true;
      write_buffers.clear();
      for (const auto& piece : writing) write_buffers.push_back(asio::buffer(piece));
      write_buffers.front() += done;
      asio::async_write(
          *stream, write_buffers,
          asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t) {
            self->drained(ec);
          }));
    }
  }

  void drained(error_code ec) {
    draining = false;
    finish_write(ec);
    drain();
    if (!draining) flushed.notify();
  }

  void finish_write(error_code ec) {
    // Payloads are freed as soon as they are written; one small piece is kept for the next
    // small writes.
    for (auto& piece : writing) {
      if (piece.capacity() > spare.capacity() && piece.capacity() <= kept_buffer) {
        spare = std::move(piece);
        spare.clear();
      }
    }
    writing.clear();
    if (ec) {
      write_error = ec;
      std::vector<std::string>().swap(out);
      tail_shared = false;
    }
  }

  // Until everything queued so far has been written; the first write error, if any.
  asio::awaitable<error_code> flush() {
    while (draining || (!out.empty() && !write_error)) co_await flushed.wait();
    co_return write_error;
  }

  // --- receiving ---

  // Takes `bytes` of the server's budget, waiting a little for room; false when none came.
  static asio::awaitable<bool> reserve(std::shared_ptr<Core> self, std::size_t bytes) {
    auto& in_flight = self->limits->ws_in_flight;
    const std::size_t budget = self->limits->websocket.message_budget;
    asio::steady_timer pause(self->strand);
    for (auto waited = std::chrono::steady_clock::duration::zero();; waited += budget_step) {
      std::size_t now = in_flight.load(std::memory_order_relaxed);
      while (now + bytes <= budget) {
        if (in_flight.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed))
          co_return true;
      }
      if (waited >= budget_wait || self->closing) co_return false;
      pause.expires_after(budget_step);
      co_await pause.async_wait(use_nothrow);
    }
  }

  static asio::awaitable<void> read_message(std::shared_ptr<Core> self) {
    auto& ws = self->ws;
    // `payload` is prepared a room at a time past what has arrived (`used`), the room growing with
    // the message: each byte is zeroed once, and a frame that declares megabytes but sends a few
    // bytes costs no more than those. Past its first room the message draws on the server's
    // budget; once it has begun it must end within the message deadline.
    std::string payload;
    std::size_t used = 0;
    WsReservation reserved(self->limits, 0);
    Deadline& unfinished = self->receiving;
    bool over_budget = false;
    error_code ec;
    do {
      // Beast checks only a message limit, at each frame header; a limit of "what we have plus
      // one frame" enforces the frame limit too.
      ws.read_message_max(std::min(ws_message_max, used + ws_frame_max));
      if (used == payload.size()) {
        const std::size_t room = std::clamp(used, kept_buffer, read_room);
        if (used != 0) {
          if (!co_await reserve(self, room)) {
            over_budget = true;
            break;
          }
          reserved.add(room);
        }
        payload.resize(used + room);
      }
      auto [e, n] = co_await ws.async_read_some(
          asio::buffer(payload.data() + used, payload.size() - used), use_nothrow);
      ec = e;
      used += n;
      if (!ec && !self->in_message && !ws.is_message_done()) {
        self->in_message = true;
        unfinished.arm(*self->stream, self->limits->websocket.message_timeout);
      }
    } while (!ec && !ws.is_message_done());
    self->in_message = false;
    unfinished.disarm();
    WsReceived r;
    if (over_budget) {
      // Whatever else is queued goes first; then the peer is told to come back later.
      WsMessage close;
      close.kind = WsMessage::Kind::Close;
      close.close_code = 1013;
      if (auto frame = self->close_frame(close); frame && self->accepting()) {
        self->inject(std::move(*frame));
        self->close_sent = true;
      }
      r.state = WsReceived::State::Failed;
    } else if (!ec) {
      r.state = WsReceived::State::Message;
      r.message.kind = ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      payload.resize(used);
      r.message.payload = std::move(payload);
      r.reserved = std::move(reserved);
    } else if (unfinished.expired()) {
      r.state = WsReceived::State::Failed;
    } else if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
      r.state = WsReceived::State::Finished;
    } else {
      r.state = WsReceived::State::Failed;
    }
    self->result = std::move(r);
    self->reading = false;
    self->arrived.notify();
  }

  static asio::awaitable<WsReceived> receive(std::shared_ptr<Core> self) {
    for (;;) {
      if (!self->controls.empty()) {
        WsReceived r{WsReceived::State::Message, std::move(self->controls.front()), {}};
        self->controls.pop_front();
        self->room.notify();
        co_return r;
      }
      if (self->result) {
        WsReceived r = std::move(*self->result);
        self->result.reset();
        co_return r;
      }
      if (!self->reading) {
        self->reading = true;
        asio::co_spawn(self->strand, read_message(self), asio::detached);
      }
      co_await self->arrived.wait();
    }
  }

  // --- sending ---

  // The header of an unfragmented frame with `opcode` for `payload`, which a client's connection
  // masks in place under a fresh key; empty when no key could be drawn.
  std::optional<std::string> frame_head(unsigned opcode, std::string& payload) {
    const bool masked = role == boost::beast::role_type::client;
    const std::uint64_t n = payload.size();
    const unsigned mask_bit = masked ? 0x80 : 0;
    std::string head;
    head.push_back(static_cast<char>(0x80 | opcode));
    if (n < 126) {
      head.push_back(static_cast<char>(mask_bit | n));
    } else {
      const int bytes = n <= 0xffff ? 2 : 8;
      head.push_back(static_cast<char>(mask_bit | (bytes == 2 ? 126 : 127)));
      for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        head.push_back(static_cast<char>(n >> shift));
    }
    if (masked) {
      unsigned char key[4];
      if (!draw_key(key)) return std::nullopt;
      head.append(reinterpret_cast<const char*>(key), sizeof key);
      mask(payload, key);
    }
    return head;
  }

  // Masking keys come from the random generator many at a time: one draw per message costs a
  // process id check and a lock in it each time.
  bool draw_key(unsigned char (&key)[4]) {
    if (keys_used == keys.size()) {
      if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1) return false;
      keys_used = 0;
    }
    std::memcpy(key, keys.data() + keys_used, sizeof key);
    keys_used += sizeof key;
    return true;
  }

  static void mask(std::string& payload, const unsigned char (&key)[4]) {
    unsigned char eight[8];
    for (int i = 0; i < 8; ++i) eight[i] = key[i % 4];
    std::uint64_t wide;
    std::memcpy(&wide, eight, sizeof wide);
    char* p = payload.data();
    std::size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, p + i, sizeof v);
      v ^= wide;
      std::memcpy(p + i, &v, sizeof v);
    }
    for (; i < payload.size(); ++i) p[i] = static_cast<char>(p[i] ^ static_cast<char>(key[i % 4]));
  }

  std::optional<std::string> close_frame(const WsMessage& m) {
    std::string payload;
    if (m.close_code) {
      payload.push_back(static_cast<char>(*m.close_code >> 8));
      payload.push_back(static_cast<char>(*m.close_code & 0xff));
      payload.append(m.close_reason);
    }
    if (payload.size() > 125) return std::nullopt;
    auto frame = frame_head(0x8, payload);
    if (frame) frame->append(payload);
    return frame;
  }

  // Bytes that go out unchanged, after whatever is queued.
  void inject(std::string bytes) {
    append_piece(std::move(bytes));
    drain();
  }

  // A text or binary message as one frame. Its payload goes into the queue as it is; Beast's own
  // write would copy it.
  bool queue_message(bool text, std::string payload) {
    if (!accepting()) return false;
    auto head = frame_head(text ? 0x1 : 0x2, payload);
    if (!head) return false;
    append_small(*head);
    append_piece(std::move(payload));
    drain();
    return true;
  }

  static asio::awaitable<bool> send(std::shared_ptr<Core> self, WsMessage m) {
    auto& ws = self->ws;
    if (self->close_sent || self->write_error) co_return false;
    error_code ec;
    switch (m.kind) {
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Binary:
        if (!ws.is_open()) co_return false;
        if (!self->queue_message(m.kind == WsMessage::Kind::Text, std::move(m.payload)))
          co_return false;
        break;
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong: {
        if (m.payload.size() > websocket::ping_data::static_capacity) co_return false;
        websocket::ping_data data(m.payload.data(), m.payload.size());
        if (m.kind == WsMessage::Kind::Ping) {
          auto [e] = co_await ws.async_ping(data, use_nothrow);
          ec = e;
        } else {
          auto [e] = co_await ws.async_pong(data, use_nothrow);
          ec = e;
        }
        break;
      }
      // Beast's own close would take over the reading half until the peer answers; ours is
      // written like any other message, and the peer's answer is read as a message.
      case WsMessage::Kind::Close: {
        if (!ws.is_open()) co_return false;
        auto frame = self->close_frame(m);
        if (!frame) co_return false;
        self->inject(std::move(*frame));
        self->close_sent = true;
        break;
      }
      case WsMessage::Kind::Frame:
        if (!ws.is_open()) co_return false;
        self->inject(std::move(m.payload));
        break;
    }
    if (ec) co_return false;
    // A peer that does not read holds the message no longer than one that does not finish
    // sending one.
    self->delivering.arm(*self->stream, self->limits->websocket.message_timeout);
    const bool sent = !co_await self->flush();
    self->delivering.disarm();
    co_return sent;
  }

  // Until the forwarder has taken enough of the queued control messages, or the endpoint closes.
  static asio::awaitable<void> wait_room(std::shared_ptr<Core> self) {
    while (self->controls.size() >= max_queued_controls && !self->closing)
      co_await self->room.wait();
  }
  bool read_paused() const { return controls.size() >= max_queued_controls && !closing; }

  static asio::awaitable<void> teardown(std::shared_ptr<Core> self) {
    co_await self->flush();
    co_await self->stream->async_shutdown(use_nothrow);
    self->stream->close();
  }

  Strand strand;
  std::unique_ptr<ByteStream> stream;
  std::shared_ptr<const EngineLimits> limits;
  bool in_message = false;  // some of a message has arrived, not all of it
  Deadline receiving;       // for the message begun
  Deadline delivering;      // for the message being sent
  boost::beast::role_type role = boost::beast::role_type::server;

  std::array<unsigned char, 256> keys{};  // masking keys drawn ahead
  std::size_t keys_used = keys.size();
  std::string prefix;  // read before the stream
  std::size_t prefix_used = 0;
  bool swallow = false;
  bool close_sent = false;
  std::vector<std::string> out;      // queued pieces
  bool tail_shared = false;          // small writes may go on appending to `out.back()`
  std::string spare;                 // a small piece's buffer, kept for the next one
  std::vector<std::string> writing;  // being written
  std::vector<asio::const_buffer> write_buffers;
  std::size_t queued_pongs = 0;  // bytes of our pongs in `out`
  bool draining = false;
  bool closing = false;  // the endpoint's handles are gone
  error_code write_error;
  Signal flushed;

  std::deque<WsMessage> controls;
  std::optional<WsReceived> result;
  bool reading = false;
  Signal arrived;
  Signal room;  // controls were taken, or the endpoint closes

  websocket::stream<WsPipe> ws;
};

template <class Buffers, class Handler>
void pipe_read(WsEndpoint::Core& core, const Buffers& buffers, Handler&& handler) {
  if (core.prefix_used < core.prefix.size()) {
    std::size_t n = core.take_prefix(buffers);
    asio::post(core.strand, asio::append(std::forward<Handler>(handler), error_code{}, n));
    return;
  }
  if (core.read_paused()) {
    auto self = core.shared_from_this();
    asio::co_spawn(
        core.strand, WsEndpoint::Core::wait_room(self),
        asio::bind_executor(core.strand, [self, buffers, h = std::forward<Handler>(handler)](
                                             std::exception_ptr) mutable {
          pipe_read(*self, buffers, std::move(h));
        }));
    return;
  }
  core.stream->async_read_some(buffers, std::forward<Handler>(handler));
}

// Taken whole at once: the drain writes it out, and a send waits for that in its flush.
template <class Buffers, class Handler>
void pipe_write(WsEndpoint::Core& core, const Buffers& buffers, Handler&& handler) {
  core.enqueue(buffers);
  asio::post(core.strand, asio::append(std::forward<Handler>(handler), error_code{},
                                       asio::buffer_size(buffers)));
}

void beast_close_socket(WsPipe& pipe) { pipe.core().stream->close(); }

// After the closing handshake: what is queued goes out, then the connection closes. How that
// ends does not matter any more.
template <class Handler>
void async_teardown(boost::beast::role_type, WsPipe& pipe, Handler&& handler) {
  auto& core = pipe.core();
  asio::co_spawn(core.strand, WsEndpoint::Core::teardown(core.shared_from_this()),
                 asio::bind_executor(
                     core.strand, [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                       std::move(h)(error_code{});
                     }));
}

WsEndpoint::~WsEndpoint() {
  if (!core_) return;
  Strand strand = core_->strand;
  asio::post(strand, [core = std::move(core_)] {
    core->closing = true;
    core->room.notify();
    core->stream->close();
  });
}

void WsReservation::release() {
  if (bytes_ && limits_) limits_->ws_in_flight.fetch_sub(bytes_, std::memory_order_relaxed);
  if (bytes_ >= large_message) note_connection_closed();  // its pages are worth handing back
  bytes_ = 0;
}

asio::awaitable<boost::system::result<std::shared_ptr<WsEndpoint>>> WsEndpoint::server(
    std::unique_ptr<ByteStream> stream, std::shared_ptr<const EngineLimits> limits) {
  auto ex = co_await asio::this_coro::executor;
  if (!limits) limits = shared_limits_of(ProxyContext{});
  auto core = std::make_shared<Core>(std::move(stream), asio::make_strand(base_executor(ex)),
                                     std::move(limits));
  core->role = boost::beast::role_type::server;
  // Beast's accept answers a request of its own making; the client has had the engine's 101.
  error_code ec = co_await asio::co_spawn(
      core->strand,
      [](std::shared_ptr<Core> c) -> asio::awaitable<error_code> {
        http::request<http::empty_body> req{http::verb::get, "/", 11};
        req.set(http::field::host, "relay");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
        c->swallow = true;
        auto [ec] = co_await c->ws.async_accept(req, use_nothrow);
        c->swallow = false;
        co_return ec;
      }(core),
      asio::use_awaitable);
  if (ec) co_return ec;
  auto endpoint = std::make_shared<WsEndpoint>(std::move(core));
  co_return endpoint;
}

asio::awaitable<boost::system::result<std::shared_ptr<WsEndpoint>>> WsEndpoint::client(
    std::unique_ptr<ByteStream> stream, std::string rest, const WsEndpoint* beside) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(
      std::move(stream), beside ? beside->core_->strand : asio::make_strand(base_executor(ex)),
      beside ? beside->core_->limits : shared_limits_of(ProxyContext{}));
  core->role = boost::beast::role_type::client;
  // Beast's handshake runs against an answer made for its own key; the real handshake, with the
  // client's key, has been done already.
  error_code ec = co_await asio::co_spawn(
      core->strand,
      [](std::shared_ptr<Core> c, std::string rest) -> asio::awaitable<error_code> {
        c->prefix = std::move(rest);
        c->ws.set_option(
            websocket::stream_base::decorator([raw = c.get()](websocket::request_type& req) {
              std::string answer =
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Accept: ";
              answer += websocket_accept_key(req[http::field::sec_websocket_key]);
              answer += "\r\n\r\n";
              raw->prefix.insert(0, answer);
            }));
        c->swallow = true;
        auto [ec] = co_await c->ws.async_handshake("upstream", "/", use_nothrow);
        c->swallow = false;
        co_return ec;
      }(core, std::move(rest)),
      asio::use_awaitable);
  if (ec) co_return ec;
  auto endpoint = std::make_shared<WsEndpoint>(std::move(core));
  co_return endpoint;
}

asio::strand<asio::any_io_executor> WsEndpoint::executor() const { return core_->strand; }

// From a task on the endpoint's strand (a relay's forwarder) the call needs no hop to the strand
// and back.
asio::awaitable<WsReceived> WsReceiveHalf::receive() {
  auto core = endpoint_->core().shared_from_this();
  if (core->strand.running_in_this_thread()) co_return co_await WsEndpoint::Core::receive(core);
  co_return co_await asio::co_spawn(core->strand, WsEndpoint::Core::receive(core),
                                    asio::use_awaitable);
}

asio::awaitable<bool> WsSendHalf::send(WsMessage message) {
  auto core = endpoint_->core().shared_from_this();
  if (core->strand.running_in_this_thread())
    co_return co_await WsEndpoint::Core::send(core, std::move(message));
  co_return co_await asio::co_spawn(core->strand, WsEndpoint::Core::send(core, std::move(message)),
                                    asio::use_awaitable);
}

}  // namespace kestrine::detail
