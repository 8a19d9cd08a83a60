// An HTTP/2 stream's request: its task, its body as the request's, and the response handed to
// the session.
#include "http2_connection.hpp"

#include "executor.hpp"
#include "upgrade.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace kestrine::detail {

namespace {

// ASCII only: "Content-Type" becomes "content-type"; every byte outside 'A'–'Z' is kept as it is,
// since HTTP/2 field names must be lowercase.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Connection-specific fields have no place in HTTP/2: the fixed ones, and whatever the
// Connection field names.
bool connection_specific(const HeaderMap& headers, const HeaderField& f) {
  static constexpr std::string_view fixed[] = {"connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade"};
  for (auto name : fixed)
    if (iequals(f.name, name)) return true;
  // TE survives only with the value "trailers" in any case; "trailers, gzip" is dropped.
  if (iequals(f.name, "te")) return !iequals(f.value, "trailers");
  // Also drops any field the Connection field lists as a token: with "Connection: close, X-Foo",
  // X-Foo is dropped.
  return header_has_token(headers, "connection", f.name);
}

// :status goes first because pseudo-fields must precede the others; the +1 in the reserve is for
// it.
Fields response_fields(const Response& resp) {
  Fields out;
  out.reserve(resp.headers.size() + 1);
  out.emplace_back(":status", std::to_string(resp.status));
  for (const auto& f : resp.headers) {
    // Pseudo-fields in the response's own headers are skipped, so :status is the only one sent.
    if (f.name.empty() || f.name.front() == ':' || connection_specific(resp.headers, f)) continue;
    out.emplace_back(lower(f.name), f.value);
  }
  return out;
}

// The request's body read from the stream's DATA on the connection's strand. chunk_ holds the
// chunk last handed out; its size goes back as consumed on the next read, so the stream window
// reopens only once the reader is done with those bytes.
class H2RequestBody final : public BodySource {
 public:
  H2RequestBody(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st,
                std::optional<std::uint64_t> length)
      : conn_(std::move(conn)), st_(std::move(st)), remaining_(length) {}
  ~H2RequestBody() override {
    // A body not read to its end hands back its held chunk, so its bytes still reopen the window.
    if (!ended_) conn_->drop_body(st_, chunk_.size());
  }

  asio::awaitable<BodyRead> read() override {
    // The returned chunk refers into chunk_ and stays valid until the next read replaces it.
    auto [kind, data] = co_await conn_->take_body(st_, chunk_.size());
    chunk_ = std::move(data);
    switch (kind) {
      case BodyRead::Kind::Data:
        // Clamped so that more data than announced cannot wrap: remaining 10 and a chunk of 15
        // give 0.
        if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, chunk_.size());
        co_return BodyRead::chunk(chunk_);
      case BodyRead::Kind::End:
        ended_ = true;
        co_return BodyRead::end();
      case BodyRead::Kind::Error:
        break;
    }
    // A read given up by its caller (cancelled) leaves the body to be dropped with the source.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    // ended_ stays false here, so the destructor drops the rest of the body.
    if (cs.cancelled() != asio::cancellation_type::none) co_return BodyRead::failure("cancelled");
    ended_ = true;
    co_return BodyRead::failure("stream reset");
  }
  // Bytes still due by content-length, or none when the request gave no length.
  std::optional<std::uint64_t> exact_length() const override { return remaining_; }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  std::optional<std::uint64_t> remaining_;
  std::string chunk_;
  bool ended_ = false;
};

}  // namespace

// Runs on strand_ from on_frame_recv once the request's head has ended.
void H2Connection::start_request(const std::shared_ptr<H2Stream>& st) {
  if (st->too_large) {
    // As the HTTP/1 side answers an oversized head.
    st->body_dropped = true;
    st->finished = true;
    const nghttp2_nv status[] = {
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("431")), 7, 3,
         NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_response(session_, st->id, status, 1, nullptr);
    return;
  }
  // CONNECT takes the authority alone ("example.com:443"); with an authority the URI is absolute
  // ("https" + "://" + "example.com" + "/a"); otherwise the path alone.
  Request req = std::move(st->request);
  req.version = HttpVersion::Http2;
  const bool connect = req.method == "CONNECT";
  if (connect)
    req.uri = std::move(st->authority);
  else if (!st->authority.empty())
    req.uri = st->scheme + "://" + st->authority + st->path;
  else
    req.uri = std::move(st->path);
  if (connect) {
    // What the client sends on a CONNECT stream belongs to the tunnel, once there is one.
    req.extensions.upgrade = std::make_shared<PendingUpgrade>(base_executor(strand_));
  } else if (!st->remote_ended) {
    // A 100 is sent on the first body read unless the response head has gone out first.
    st->continue_pending = header_has_token(req.headers, "expect", "100-continue");
    // A request whose HEADERS carried END_STREAM gets no body source.
    req.body =
        Body(std::make_unique<H2RequestBody>(shared_from_this(), st, content_length(req.headers)));
  }
  const bool head_request = req.method == "HEAD";
  // Counted before the post so that run() waits for the task and on_begin_headers counts it
  // against the limit.
  ++live_tasks_;
  // Posted, not started inline: the task must not run inside the session's input handling.
  auto task_strand = asio::make_strand(base_executor(strand_));
  // Tells on_stream_close that task_done will release the head's bytes.
  st->task_started = true;
  asio::post(task_strand, [self = shared_from_this(), st, task_strand, head_request, connect,
                           req = std::move(req)]() mutable {
    asio::co_spawn(task_strand, self->serve_request(st, std::move(req), head_request, connect),
                   asio::bind_executor(self->strand_,
                                       [self, st](std::exception_ptr) { self->task_done(st); }));
  });
}

asio::awaitable<void> H2Connection::serve_request(std::shared_ptr<H2Stream> st, Request req,
                                                  bool head_request, bool connect) {
  // Whoever waits for a CONNECT's stream gets it once the 2xx is out, and nothing otherwise.
  struct HandOver {
    std::shared_ptr<PendingUpgrade> upgrade;
    ~HandOver() {
      if (upgrade) upgrade->complete(nullptr);
    }
  } hand_over{req.extensions.upgrade};
  // A stream reset before its task ran (as in a rapid-reset flood) costs no upstream exchange.
  if (st->abandoned) co_return;
  // (No co_await inside ?: here: GCC 12 mishandles the temporaries of such expressions.)
  Response resp;
  if (setup_.tunnel)
    resp = co_await rewrite_intercepted_request_uri(*setup_.tunnel, std::move(req));
  else
    resp = co_await instrumented_proxy(setup_.context, std::move(req));

  const unsigned status = resp.status;
  // A 2xx CONNECT keeps the stream open: the head is submitted as tunnel, with a body that is not
  // at its end, so the data provider defers until the tunnel writes.
  if (connect && status / 100 == 2) {
    // The head goes out without END_STREAM; the stream's DATA are the tunnel from then on.
    Fields head = response_fields(resp);
    const bool ok = co_await submit(st, std::move(head), true, {}, false, true);
    // The exchange empties hand_over so its destructor does not complete the upgrade a second
    // time.
    if (ok && hand_over.upgrade)
      std::exchange(hand_over.upgrade, nullptr)
          ->complete(make_tunnel_stream(shared_from_this(), st, base_executor(strand_)));
    co_return;
  }
  // HEAD, 1xx, 204 and 304 answers end with the head; their body is never read.
  const bool bodiless = head_request || status < 200 || status == 204 || status == 304;
  BodyRead r = BodyRead::end();
  std::string_view first;
  bool end = true;
  // The first chunk is read before the head is submitted, so a body of one chunk goes out with the
  // head and its EOF in one submit.
  if (!bodiless && !resp.body.is_end_stream()) {
    r = co_await resp.body.read();
    // Failing before any head leaves the stream unfinished, so task_done resets it with
    // INTERNAL_ERROR.
    if (r.is_error()) co_return;
    if (r.is_data()) first = r.data;
    end = r.is_end() || resp.body.is_end_stream();
  }
  // (Each co_await stands alone, without temporaries around it: GCC 12 mishandles them.)
  const bool with_body = !first.empty() || !end;
  Fields head = response_fields(resp);
  bool ok = co_await submit(st, std::move(head), with_body, first, end);
  while (ok && !end) {
    r = co_await resp.body.read();
    if (r.is_error()) co_return;
    end = r.is_end() || resp.body.is_end_stream();
    std::string_view data = r.is_data() ? r.data : std::string_view();
    // send waits while the stream's buffer is full, which paces the upstream reads.
    ok = co_await send(st, data, end);
  }
  // False means the stream or connection closed, or the head could not be submitted.
  if (!ok) co_return;
  // Let the body see its end (an upstream body hands its connection back then).
  if (with_body && !r.is_end()) co_await resp.body.read();
}

void H2Connection::task_done(const std::shared_ptr<H2Stream>& st) {
  --live_tasks_;
  // Hands back the head's bytes counted against the connection's header budget.
  release_headers(*st);
  // A task that ended before handing over its whole response (a failed body, an exception)
  // resets its stream; the connection goes on.
  if (!closed_ && !st->closed && !st->finished && !st->tunnel)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  // Lets write_loop send the reset or last frames and lets run() see live_tasks_ drop.
  wake();
}

// Only a reader that is waiting is answered. A stream closed before the client's END_STREAM fails
// the read; buffered data comes before End, so data arriving with END_STREAM is given first and
// End on the next read.
void H2Connection::deliver_body(H2Stream& st) {
  if (!st.body_wanted) return;
  if ((st.closed || closed_) && !st.remote_ended)
    st.answer_body(BodyRead::Kind::Error);
  else if (!st.body_in.empty())
    st.answer_body(BodyRead::Kind::Data, std::exchange(st.body_in, {}));
  else if (st.remote_ended)
    st.answer_body(BodyRead::Kind::End);
}

// Called from the reader's executor; the work is posted to strand_ and the answer comes back
// through body_answer. consumed is the previous chunk's size; read numbers a tunnel read, and the
// request body passes none.
asio::awaitable<std::tuple<BodyRead::Kind, std::string>> H2Connection::take_body(
    const std::shared_ptr<H2Stream>& st, std::size_t consumed, std::uint64_t read) {
  asio::post(strand_, [self = shared_from_this(), st, consumed, read] {
    if (!self->closed_ && !st->closed) {
      if (consumed) nghttp2_session_consume_stream(self->session_, st->id, consumed);
      // Sent once, on the first read, and only while no response head has cleared the flag.
      if (std::exchange(st->continue_pending, false)) {
        const nghttp2_nv status[] = {
            {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
             NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, st->id, nullptr, status, 1,
                               nullptr);
      }
      self->wake();
    }
    st->body_wanted = true;
    st->wanted_read = read;
    // The abort for this read reached the strand before the read did, so it fails at once.
    if (read && st->aborted_read >= read) {
      st->read_aborted = true;
      return st->answer_body(BodyRead::Kind::Error);
    }
    self->deliver_body(*st);
  });
  auto [ec, kind, data] = co_await st->body_answer.async_receive(use_nothrow);
  if (ec) co_return std::tuple{BodyRead::Kind::Error, std::string()};
  co_return std::tuple{kind, std::move(data)};
}

// held is the chunk still in the reader; it, the buffered bytes and any answer left unreceived in
// the channel are all consumed, so the client is not stalled by a body nobody reads.
void H2Connection::drop_body(std::shared_ptr<H2Stream> st, std::size_t held) {
  asio::post(strand_, [self = shared_from_this(), st = std::move(st), held] {
    st->body_dropped = true;
    // A reader that gave up waiting (its read cancelled) leaves a request behind, or its answer.
    st->body_wanted = false;
    std::size_t n = held + st->body_in.size();
    st->body_answer.try_receive(
        [&n](error_code, BodyRead::Kind, std::string data) { n += data.size(); });
    st->body_in = std::string();
    if (!self->closed_ && !st->closed && n) {
      nghttp2_session_consume_stream(self->session_, st->id, n);
      self->wake();
    }
  });
}

// first must stay valid until the posted handler appends it; the caller stays suspended in
// wait_send until then.
asio::awaitable<bool> H2Connection::submit(const std::shared_ptr<H2Stream>& st, Fields&& head,
                                           bool with_body, std::string_view first, bool end,
                                           bool tunnel) {
  asio::post(strand_, [self = shared_from_this(), st, head = std::move(head), with_body, first, end,
                       tunnel] {
    if (self->closed_ || st->closed) return st->answer_send(false);
    // Cleared so that no 100 follows the final head.
    st->continue_pending = false;
    st->tunnel = tunnel;
    std::vector<nghttp2_nv> nva;
    nva.reserve(head.size());
    for (const auto& [name, value] : head) {
      // The nv entries point into head, which lives in the handler while nghttp2_submit_response
      // copies them.
      nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // read_data takes the response body from st->out through this pointer.
    provider.source.ptr = st.get();
    provider.read_callback = &read_data;
    if (with_body) {
      st->out.append(first);
      st->out_eof = end;
    }
    int rv = nghttp2_submit_response(self->session_, st->id, nva.data(), nva.size(),
                                     with_body ? &provider : nullptr);
    self->wake();
    if (rv != 0) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      return st->answer_send(false);
    }
    // finished only when the whole body is already in out.
    st->finished = end;
    st->answer_send(true);
  });
  co_return co_await wait_send(st);
}

// Backpressure: the answer comes at once when ending or while out holds less than
// send_buffer_limit; otherwise send_wanted stays set until read_data drains below the limit or the
// stream closes.
asio::awaitable<bool> H2Connection::send(const std::shared_ptr<H2Stream>& st, std::string_view data,
                                         bool end) {
  asio::post(strand_, [self = shared_from_this(), st, data, end] {
    if (self->closed_ || st->closed) return st->answer_send(false);
    st->out.append(data);
    st->out_eof = end;
    st->finished = end;
    // A provider that returned DEFERRED is only polled again after resume_data.
    if (std::exchange(st->deferred, false)) nghttp2_session_resume_data(self->session_, st->id);
    self->wake();
    if (end || st->out_pending() < send_buffer_limit) return st->answer_send(true);
    st->send_wanted = true;
  });
  co_return co_await wait_send(st);
}

// A closed channel counts as a failed send.
asio::awaitable<bool> H2Connection::wait_send(const std::shared_ptr<H2Stream>& st) {
  auto [ec, ok] = co_await st->send_answer.async_receive(use_nothrow);
  co_return !ec && ok;
}

}  // namespace kestrine::detail
