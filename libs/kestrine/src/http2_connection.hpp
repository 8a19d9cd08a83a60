#pragma once
// HTTP/2 serving: libnghttp2's session driven from Asio. The session lives on a strand of its
// own and is touched only there; every stream's request runs `proxy` in a task on a strand of
// its own and reaches the session only through operations posted to the session's strand.
// The connection and the session's callbacks are in http2_server.cpp, a stream's request and
// response in http2_stream.cpp, a CONNECT stream as its tunnel's bytes in http2_tunnel_stream.cpp.
#include "http2_server.hpp"

#include "memory.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrine::detail {

using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::size_t large_header_list = std::size_t(1) << 20;
// Response body bytes buffered per stream ahead of the client's flow-control window.
constexpr std::size_t send_buffer_limit = 409600;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Answers from the session's strand to a stream's task: one answer for each request the task
// posted, so a buffer of one never fills. (Asio's channel rather than a stored erased handler:
// posting such a handler to a strand trips a use-after-free inside Asio 1.81.)
using BodyChannel =
    asio::experimental::concurrent_channel<void(error_code, BodyRead::Kind, std::string)>;
using SendChannel = asio::experimental::concurrent_channel<void(error_code, bool)>;

struct H2Stream {
  H2Stream(std::int32_t stream_id, const Strand& strand)
      : id(stream_id), body_answer(strand, 1), send_answer(strand, 1) {}
  const std::int32_t id;
  bool task_started = false;
  // The client reset the stream before its response was handed over; read by the task.
  std::atomic<bool> abandoned{false};

  // The request head while its HEADERS arrive.
  Request request;
  std::string scheme, authority, path;
  std::size_t header_bytes = 0;  // counted in the connection's total until released
  bool headers_released = false;
  bool head_done = false;
  bool too_large = false;

  // Request body: received, not yet taken by the body's reader.
  std::string body_in;
  bool remote_ended = false;  // END_STREAM received
  bool body_dropped = false;  // nobody reads it any more: data is consumed on arrival
  bool continue_pending = false;
  bool body_wanted = false;  // the body's reader waits for an answer
  BodyChannel body_answer;

  // Response body: buffered ahead of the flow-control window.
  std::string out;
  std::size_t out_pos = 0;
  bool out_eof = false;
  bool deferred = false;     // the data source waits for resume_data
  bool finished = false;     // the whole response has been handed to the session
  bool send_wanted = false;  // the task waits for room in `out`
  SendChannel send_answer;

  bool closed = false;  // the session has closed the stream
  // A CONNECT stream handed over to its tunnel: its DATA are the tunnel's bytes both ways, and
  // the end of our side does not stop the client's.
  bool tunnel = false;
  bool end_sent = false;                  // our END_STREAM has gone out
  std::atomic<bool> read_aborted{false};  // the last Error answer was a cancelled read
  std::uint64_t wanted_read = 0;          // the tunnel read that body_wanted stands for
  std::uint64_t aborted_read = 0;         // the last tunnel read that was cancelled

  std::size_t out_pending() const { return out.size() - out_pos; }

  void answer_body(BodyRead::Kind kind, std::string data = {}) {
    body_wanted = false;
    body_answer.try_send(error_code(), kind, std::move(data));
  }
  void answer_send(bool ok) {
    send_wanted = false;
    send_answer.try_send(error_code(), ok);
  }
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(ServeSetup& setup, std::unique_ptr<ByteStream> stream, Strand strand);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  asio::awaitable<error_code> run();
  // Any thread: stop taking new streams once the client has seen the notice.
  void drain() {
    asio::post(strand_, [self = shared_from_this()] { self->begin_drain(); });
  }

  // The stream tasks' side: each posts its work to the session's strand and waits for the
  // answer.

  // The next piece of the request body, after `consumed` bytes of the last one were used.
  // A tunnel numbers its reads (`read` from 1) so that abort_read finds the one it means.
  asio::awaitable<std::tuple<BodyRead::Kind, std::string>> take_body(
      const std::shared_ptr<H2Stream>& st, std::size_t consumed, std::uint64_t read = 0);
  // The body will not be read further; `held` bytes of it were taken and not yet counted.
  void drop_body(std::shared_ptr<H2Stream> st, std::size_t held);
  // The response head with the start of its body. False when the stream is gone.
  asio::awaitable<bool> submit(const std::shared_ptr<H2Stream>& st, Fields&& head, bool with_body,
                               std::string_view first, bool end, bool tunnel = false);
  // More of the response body; completes once the stream's buffer has room again.
  asio::awaitable<bool> send(const std::shared_ptr<H2Stream>& st, std::string_view data, bool end);
  // A tunnel stream's owner is done with it: our side ends, and the client is told to stop
  // sending when it has not ended its own.
  void release_tunnel(std::shared_ptr<H2Stream> st);
  // Resets a tunnel stream at once; its pending reads and writes fail.
  void reset_tunnel(std::shared_ptr<H2Stream> st);
  // Ends a tunnel's read number `read` with an Error answer that read_aborted then owns up to,
  // whether or not its take has reached the session yet.
  void abort_read(std::shared_ptr<H2Stream> st, std::uint64_t read);
  // The reader's side, after an Error answer: true (once) when it came from abort_read.
  bool read_aborted(const std::shared_ptr<H2Stream>& st) {
    return st->read_aborted.exchange(false);
  }

 private:
  asio::awaitable<bool> wait_send(const std::shared_ptr<H2Stream>& st);
  void wake() { wake_.cancel(); }
  void watch_idle();
  void advertise_stream_limit();
  void begin_drain();
  void fail(error_code ec);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> wait_wake();
  void start_request(const std::shared_ptr<H2Stream>& st);
  asio::awaitable<void> serve_request(std::shared_ptr<H2Stream> st, Request req, bool head_request,
                                      bool connect);
  void task_done(const std::shared_ptr<H2Stream>& st);
  void release_headers(H2Stream& st) {
    if (std::exchange(st.headers_released, true)) return;
    header_total_ -= st.header_bytes;
    // A list that large (an HPACK bomb, say) leaves pages worth handing back even while its
    // connection stays open.
    if (st.header_bytes >= large_header_list) note_connection_closed();
  }
  void deliver_body(H2Stream& st);
  H2Stream* stream_of(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_data(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  ServeSetup& setup_;
  const Http2Options options_;
  std::unique_ptr<ByteStream> stream_;
  Strand strand_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  asio::steady_timer linger_;
  asio::steady_timer idle_;  // runs while no stream is open
  bool idle_armed_ = false;
  bool settings_sent_ = false;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::int32_t> pending_resets_;  // streams to end with NO_ERROR after sending
  std::vector<std::uint8_t> in_;
  std::string out_;
  std::size_t live_tasks_ = 0;
  std::size_t header_total_ = 0;  // decoded header bytes the streams hold
  bool draining_ = false;
  bool reader_done_ = false;
  bool closed_ = false;  // the connection is gone: stream operations fail at once
  bool fatal_ = false;
  error_code result_;
};

// A CONNECT stream's DATA as the byte stream of its tunnel.
std::unique_ptr<ByteStream> make_tunnel_stream(std::shared_ptr<H2Connection> conn,
                                               std::shared_ptr<H2Stream> st,
                                               asio::any_io_executor ex);

}  // namespace kestrine::detail
