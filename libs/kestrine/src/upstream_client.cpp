/*
 * Implements the upstream HTTP/1.1 client, its resolvers and its trust anchors. request() parses
 * the absolute URI into an origin key, takes an idle pooled connection opened on the same worker
 * or connects afresh (TLS for https), writes the head and body, and reads the response head while
 * skipping interim responses. The connection then either goes straight back to the Pool or is
 * owned by an UpstreamBody, which returns it once the body has ended. The Pool is shared between
 * threads under one mutex, and a single timer sweeps it.
 */
#include <kestrine/upstream_client.hpp>

#include <kestrine/openssl_owned.hpp>

#include "connector.hpp"
#include "http1_codec.hpp"
#include "limits.hpp"
#include "routine.hpp"
#include "socket_splice.hpp"
#include "stream.hpp"
#include "tls_client.hpp"
#include "uri.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace kestrine {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// --- resolvers ------------------------------------------------------------------------------

namespace {

// A host that parses as an IPv4 or IPv6 address needs no lookup.
std::optional<asio::ip::address> ip_literal(const std::string& host) {
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host,
                                                      std::uint16_t port) override {
    if (auto a = ip_literal(host)) co_return std::vector<tcp::endpoint>{{*a, port}};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // With use_awaitable a failed lookup throws, so a name that does not resolve ends the
    // coroutine with an exception instead of an empty list.
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  // A function-local static: one instance is created on the first call and shared by every caller.
  static auto shared = std::make_shared<SystemResolver>();
  return shared;
}

void StaticResolver::add(std::string host, asio::ip::address address) {
  entries_.emplace(std::move(host), address);
}

asio::awaitable<std::vector<tcp::endpoint>> StaticResolver::resolve(std::string host,
                                                                    std::uint16_t port) {
  // Literals skip the table; any other name must match a key exactly as it was added.
  if (auto a = ip_literal(host)) co_return std::vector<tcp::endpoint>{{*a, port}};
  std::vector<tcp::endpoint> out;
  auto [b, e] = entries_.equal_range(host);
  for (auto it = b; it != e; ++it) out.emplace_back(it->second, port);
  // A name with no entry fails with host_not_found, as a lookup that finds nothing would.
  if (out.empty()) throw boost::system::system_error(asio::error::host_not_found);
  co_return out;
}

// --- trust anchors --------------------------------------------------------------------------

std::size_t TrustAnchors::add_pem(std::string_view pem) {
  // A read-only memory BIO over the caller's text; Owned frees it when the function returns,
  // including when it throws.
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::size_t added = 0;
  // The queue is cleared first so that the error peeked after a failed read comes from this parse.
  ERR_clear_error();
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No start line is what the read reports once no certificate is left, so it ends the loop
      // normally; text with no certificate at all returns 0. Any other error throws, and
      // certificates added before it stay in roots_.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      throw std::runtime_error("unreadable certificate in PEM text");
    }
    roots_.emplace_back(cert, &X509_free);
    ++added;
  }
  return added;
}

void TrustAnchors::add_der(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p past the one certificate it decodes; any bytes after it are not examined.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw std::runtime_error("unreadable DER certificate");
  roots_.emplace_back(cert, &X509_free);
}

// --- the client -----------------------------------------------------------------------------

namespace {

// A connection is reused only for an equal key: the same scheme, lower-cased host and port.
struct OriginKey {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const OriginKey&) const = default;
};

struct OriginKeyHash {
  std::size_t operator()(const OriginKey& k) const noexcept {
    return std::hash<std::string>()(k.host) ^ (std::size_t(k.port) << 1) ^ std::size_t(k.https);
  }
};

// reader is built from *stream, so stream must be declared before reader and initialized first.
struct Connection {
  explicit Connection(std::unique_ptr<detail::ByteStream> s)
      : stream(std::move(s)), reader(*stream) {}
  std::unique_ptr<detail::ByteStream> stream;
  detail::ResponseReader reader;
  // Buffer for the request head, rebuilt by build_head for each request sent on this connection.
  std::string head;
  std::chrono::steady_clock::time_point idle_since;
  // The execution context its socket was opened on: only requests running there reuse it, so
  // its reads and writes never wake another worker.
  const void* worker = nullptr;
};

// True while the server has neither closed the connection nor sent anything unasked.
bool still_open(Connection& c) {
  // Bytes already buffered mean the server sent something nobody asked for, so the connection
  // cannot carry a new request.
  if (c.reader.has_buffered()) return false;
  tcp::socket* s = c.stream->tcp_socket();
  if (!s || !s->is_open()) return false;
  char byte;
  // A non-blocking peek: EAGAIN means the socket is open with nothing waiting, 0 means the server
  // closed it, and a positive count means unasked data. Only the first case counts as open.
  ssize_t n = ::recv(s->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(asio::any_io_executor ex, const HttpClientOptions& o)
      : timer_(std::move(ex)),
        idle_timeout_(o.idle_timeout),
        max_per_origin_(o.max_idle_per_origin),
        max_total_(o.max_idle_total) {}

  // Connections that are removed but unusable are gathered in stale and destroyed when the
  // function returns, after the lock has been released, so no socket is closed while m_ is held.
  std::unique_ptr<Connection> take(const OriginKey& key, const void* worker) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard l(m_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto now = std::chrono::steady_clock::now();
      auto& list = it->second;
      // Scans from the back, where put appends, so the most recently idled connection is tried
      // first; connections of other workers are skipped and stay. Each one examined is removed and
      // counted off, whether it is kept or discarded.
      for (auto i = list.size(); i-- > 0 && !found;) {
        if (list[i]->worker != worker) continue;
        auto c = std::move(list[i]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        --count_;
        // Too long idle, or closed or chattering per still_open: discarded rather than returned.
        if (now - c->idle_since < idle_timeout_ && still_open(*c)) {
          found = std::move(c);
        } else {
          stale.push_back(std::move(c));
        }
      }
      // An emptied list stays until the sweep: the connection taken comes back to it after
      // its response, and erasing would cost the entry's memory each request.
    }
    return found;
  }

  // Past the caps the origin's oldest idle connection goes (or, with every slot taken, this
  // one): a burst of parallel requests leaves no more sockets behind than a few will reuse.
  void put(const OriginKey& key, std::unique_ptr<Connection> c) {
    // The idle clock starts now; take and sweep measure idle_timeout_ from this point.
    c->idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<Connection> dropped;  // closed once the lock is released
    std::lock_guard l(m_);
    auto& list = idle_[key];
    // With the origin's list full, its oldest connection (the front) is dropped. Example: with a
    // cap of 4 and 4 idle, the front goes and c makes 4 again. With a cap of 0 the list is always
    // empty, so nothing is dropped here.
    if (list.size() >= max_per_origin_ && !list.empty()) {
      dropped = std::move(list.front());
      list.erase(list.begin());
      --count_;
    }
    // Past the total cap, or with no per-origin slots, c itself is not kept, and the entry that
    // idle_[key] may have just created is erased if empty. dropped and c are both destroyed after
    // the lock is released.
    if (count_ >= max_total_ || max_per_origin_ == 0) {
      if (list.empty()) idle_.erase(key);
      return;
    }
    list.push_back(std::move(c));
    ++count_;
    // Only one wait is pending at a time; if one is already armed, the sweep picks up this
    // connection.
    arm_locked(std::chrono::steady_clock::now() + idle_timeout_);
  }

  std::size_t idle_count() const {
    std::lock_guard l(m_);
    return count_;
  }

 private:
  void arm_locked(std::chrono::steady_clock::time_point at) {
    // Must be called with m_ held, because armed_ is guarded by it.
    if (armed_) return;
    armed_ = true;
    timer_.expires_at(at);
    // The weak pointer keeps a pending wait from holding the pool alive; an aborted wait does
    // nothing.
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->sweep();
    });
  }

  // Idle connections have no operation pending, so this may close those of any worker.
  void sweep() {
    std::vector<std::unique_ptr<Connection>> expired;
    std::lock_guard l(m_);
    // Cleared before the walk so that the arm_locked call below can start a new wait.
    armed_ = false;
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      // Expired connections move to the front, and the survivors keep their order.
      auto keep = std::stable_partition(list.begin(), list.end(), [&](const auto& c) {
        return now - c->idle_since >= idle_timeout_;
      });
      for (auto e = list.begin(); e != keep; ++e) expired.push_back(std::move(*e));
      count_ -= static_cast<std::size_t>(keep - list.begin());
      list.erase(list.begin(), keep);
      // The earliest expiry among the survivors sets the next wake-up.
      for (const auto& c : list) next = std::min(next, c->idle_since + idle_timeout_);
      // Lists emptied by take or by this sweep are erased here.
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    // At the next expiry, not a whole period later: a connection is closed once its idle time
    // is up.
    if (count_ != 0) arm_locked(next);
  }

  mutable std::mutex m_;
  std::unordered_map<OriginKey, std::vector<std::unique_ptr<Connection>>, OriginKeyHash> idle_;
  // Total idle connections across all origins; put, take and sweep keep it equal to the sum of the
  // list sizes.
  std::size_t count_ = 0;
  asio::steady_timer timer_;
  bool armed_ = false;
  std::chrono::steady_clock::duration idle_timeout_;
  std::size_t max_per_origin_;
  std::size_t max_total_;
};

// The response body: reads from the upstream connection, which goes back to the pool once the
// body has ended (and is closed when the body is dropped before that).
class UpstreamBody final : public BodySource, public detail::SocketBody {
 public:
  UpstreamBody(std::unique_ptr<Connection> c, std::weak_ptr<Pool> pool, OriginKey key,
               bool reusable, std::chrono::steady_clock::duration stall_timeout)
      : conn_(std::move(c)),
        pool_(std::move(pool)),
        key_(std::move(key)),
        reusable_(reusable),
        stall_timeout_(stall_timeout),
        stalled_(conn_->stream->get_executor()) {}
  // A body that was read to its end without release having run still returns its connection;
  // otherwise destroying conn_ closes the connection mid-body.
  ~UpstreamBody() override {
    if (conn_ && conn_->reader.body_done()) release();
  }

  asio::awaitable<BodyRead> read() override {
    // After release, a failure or abandon, conn_ is null and every read reports the end.
    if (!conn_) co_return BodyRead::end();
    stalled_.arm(*conn_->stream, stall_timeout_);
    BodyRead r = co_await conn_->reader.read_body();
    stalled_.disarm();
    // A deadline that expired during the read drops the connection and reports a failure, whatever
    // the read returned.
    if (stalled_.expired()) {
      conn_.reset();
      co_return BodyRead::failure("the upstream server stopped sending the body");
    }
    // release pools or closes the connection, so the next read sees conn_ null.
    if (r.is_end()) release();
    if (r.is_error()) conn_.reset();
    co_return r;
  }
  std::optional<std::uint64_t> exact_length() const override {
    // Once the connection is gone, nothing remains, so the length is 0.
    if (!conn_) return 0;
    return conn_->reader.body_remaining();
  }
  std::optional<Rest> unread_rest() override {
    if (!conn_) return std::nullopt;
    // Only a plain socket qualifies, and only when the reader knows how much body is left unread;
    // the caller then moves the rest straight from that socket under the same stall timeout.
    auto* socket = conn_->stream->plain_socket();
    auto n = socket ? conn_->reader.unread_body() : std::nullopt;
    if (!n) return std::nullopt;
    return Rest{socket, *n, stall_timeout_};
  }
  void taken() override {
    // The caller has taken the unread part, so the reader counts it as consumed.
    if (conn_) conn_->reader.take_unread();
  }
  // Closes the connection without returning it to the pool.
  void abandon() override { conn_.reset(); }

 private:
  void release() {
    auto pool = pool_.lock();
    // A connection that is not reusable (no keep-alive, or a 101) or whose pool is gone is closed
    // by the reset.
    if (reusable_ && pool) pool->put(key_, std::move(conn_));
    conn_.reset();
  }

  std::unique_ptr<Connection> conn_;
  std::weak_ptr<Pool> pool_;
  OriginKey key_;
  bool reusable_;
  std::chrono::steady_clock::duration stall_timeout_;
  detail::Deadline stalled_;
};

struct Target {
  OriginKey key;
  std::string host_header;
  std::string path_query;
};

std::optional<Target> parse_target(std::string_view uri) {
  auto parts = detail::split_target(uri);
  if (parts.form != detail::TargetForm::Absolute) return std::nullopt;
  Target t;
  if (iequals(parts.scheme, "https")) {
    t.key.https = true;
  } else if (!iequals(parts.scheme, "http")) {
    return std::nullopt;
  }
  const std::uint16_t default_port = t.key.https ? 443 : 80;
  auto dest = detail::parse_destination(parts.authority, default_port);
  if (!dest) return std::nullopt;
  // Built before dest->host is moved out on the next line.
  t.host_header = detail::host_with_port(*dest, default_port);
  t.key.host = std::move(dest->host);
  std::transform(t.key.host.begin(), t.key.host.end(), t.key.host.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
  t.key.port = dest->port;
  t.path_query = detail::origin_form(parts.path_query);
  return t;
}

UpstreamError failure(error_code ec, std::string what) {
  return UpstreamError{ec, std::move(what)};
}

// A body whose first chunk was read but never written: that chunk again, then the rest.
class ReplayBody final : public BodySource {
 public:
  // unsent is the part of the body read before the failed write; it is given once, then the rest
  // is read.
  ReplayBody(std::string unsent, Body rest) : unsent_(std::move(unsent)), rest_(std::move(rest)) {}
  asio::awaitable<BodyRead> read() override {
    if (!given_ && !unsent_.empty()) {
      given_ = true;
      co_return BodyRead::chunk(unsent_);
    }
    co_return co_await rest_.read();
  }
  std::optional<std::uint64_t> exact_length() const override {
    auto rest = rest_.exact_length();
    if (!rest) return std::nullopt;
    // Counts unsent only until it has been given: with 100 unsent bytes and 400 left, 500 before
    // the first read and 400 after.
    return *rest + (given_ ? 0 : unsent_.size());
  }

 private:
  std::string unsent_;
  Body rest_;
  bool given_ = false;
};

// True when the pooled connection leads somewhere the policy refuses.
bool refused_connection(const DestinationPolicy& policy, Connection& c) {
  // Without limits nothing is refused. A pooled connection is checked by its peer address because
  // each request brings its own policy; a stream with no TCP socket, or whose peer cannot be read,
  // counts as refused.
  if (!policy.limited()) return false;
  tcp::socket* s = c.stream->tcp_socket();
  error_code ec;
  auto peer = s ? s->remote_endpoint(ec) : tcp::endpoint();
  return !s || ec || policy.refuses(peer);
}

class ClientImpl final : public HttpClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, HttpClientOptions o)
      : pool_(std::make_shared<Pool>(std::move(ex), o)),
        resolver_(o.resolver ? std::move(o.resolver) : system_resolver()),
        anchors_(o.trust_anchors),
        tls_(std::make_shared<detail::TlsClient>(o.trust_anchors)),
        fallback_delay_(o.fallback_delay),
        head_timeout_(o.response_head_timeout),
        stall_timeout_(o.body_stall_timeout) {}

  std::size_t idle_connections() const override { return pool_->idle_count(); }
  std::shared_ptr<Resolver> resolver() const override { return resolver_; }
  const TrustAnchors& trust_anchors() const override { return anchors_; }
  std::shared_ptr<detail::TlsClient> tls_client() const override { return tls_; }
  std::chrono::steady_clock::duration response_head_timeout() const override {
    return head_timeout_;
  }

  asio::awaitable<ClientResult> request(Request req, DestinationPolicy policy) override {
    auto target = parse_target(req.uri);
    if (!target)
      co_return failure(asio::error::operation_not_supported,
                        "request URI needs the scheme http or https and a host");

    // The address of the current executor's execution context identifies the worker; pooled
    // connections are taken and tagged by it.
    const void* worker = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
    const bool head_request = req.method == "HEAD";
    const FramingChoice framing = request_framing(req);

    for (int attempt = 0;; ++attempt) {
      // Only the first attempt may take a pooled connection, and a retry happens only after a
      // pooled one fails, so the loop runs at most twice.
      std::unique_ptr<Connection> conn = attempt == 0 ? pool_->take(target->key, worker) : nullptr;
      if (conn && refused_connection(policy, *conn)) {
        // The connection stays usable for requests with other policies, so it goes back to the
        // pool before the failure is reported.
        pool_->put(target->key, std::move(conn));
        co_return failure(detail::refused_destination(), "destination refused");
      }
      const bool pooled = conn != nullptr;
      if (!conn) {
        auto [ec, fresh] = co_await connect(*target, policy);
        if (!fresh) co_return failure(ec, "connect to " + target->key.host + ": " + ec.message());
        conn = std::move(fresh);
        conn->worker = worker;
      }

      build_head(*conn, req, *target, framing);
      detail::WriteProgress progress;
      error_code ec = co_await detail::write_message(*conn->stream, conn->head, req.body,
                                                     framing.framing, framing.length, &progress);
      if (ec) {
        // A pooled connection that the server had closed, found out before any byte of the
        // request went out: nothing reached the server, so it goes again on a new connection,
        // with the part of the body read so far.
        if (pooled && !progress.wrote && !progress.body_failed) {
          if (!progress.unsent.empty())
            req.body =
                Body(std::make_unique<ReplayBody>(std::move(progress.unsent), std::move(req.body)));
          continue;
        }
        co_return failure(ec, "sending the request: " + ec.message());
      }

      Response resp;
      // One deadline covers the whole head, interim responses included.
      detail::Deadline no_answer(conn->stream->get_executor());
      no_answer.arm(*conn->stream, head_timeout_);
      for (;;) {
        // Each interim response is discarded before the next head is read into a fresh Response.
        resp = Response();
        auto st = co_await conn->reader.read_head(resp, head_request);
        if (no_answer.expired())
          co_return failure(asio::error::timed_out,
                            "reading the response: no response head in time");
        if (st != detail::HeadStatus::Ok) {
          // Malformed or oversized heads are reported as bad_version; other failures use the
          // reader's last error, or eof when it has none.
          auto why = st == detail::HeadStatus::Malformed || st == detail::HeadStatus::TooLarge
                         ? boost::beast::http::error::bad_version
                         : conn->reader.last_error();
          if (!why) why = asio::error::eof;
          co_return failure(why, "reading the response: " + why.message());
        }
        // A code that is not one ("000") would go on as another text than the server sent.
        if (resp.status < 100 || resp.status > 599)
          co_return failure(boost::beast::http::error::bad_status,
                            "reading the response: status code out of range");
        // Interim responses ("100 Continue") are not passed on.
        if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
        break;
      }
      no_answer.disarm();
      if (!detail::settle_framing(resp.headers))
        co_return failure(boost::beast::http::error::bad_transfer_encoding,
                          "reading the response: conflicting framing");
      // The connection's own headers stay on this connection; a close here ends it, not the
      // client's.
      detail::drop_hop_by_hop(resp.headers, /*keep_upgrade=*/resp.status == 101);
      // A 101 connection is never pooled: its bytes belong to the upgraded exchange.
      const bool reusable = conn->reader.keep_alive() && resp.status != 101;
      if (conn->reader.body_done()) {
        // With no body left to read (HEAD, or a zero-length body), the connection is pooled only
        // when nothing beyond the response was buffered; otherwise it is closed when conn goes out
        // of scope.
        if (reusable && !conn->reader.has_buffered()) pool_->put(target->key, std::move(conn));
      } else {
        // Otherwise the body owns the connection and returns it to the pool when the body ends.
        resp.body = Body(std::make_unique<UpstreamBody>(std::move(conn), pool_, target->key,
                                                        reusable, stall_timeout_));
      }
      co_return std::move(resp);
    }
  }

 private:
  // Which framing header is written, kept apart from how the body is sent: an empty POST goes out
  // with Framing::None yet announces content-length: 0.
  enum class Announce { None, Length, Chunked };
  struct FramingChoice {
    detail::Framing framing;
    std::uint64_t length;
    Announce announce;
  };

  // The framing headers are the proxy's own: whatever the request came with, its body goes out
  // with exactly one of them.
  static FramingChoice request_framing(const Request& req) {
    // Chunked transfer-encoding wins over content-length. A content-length of 0 announces the
    // length but writes no body; an empty body stream announces length 0 only for POST, PUT and
    // PATCH; a known body length is announced as is; anything else goes chunked.
    if (detail::transfer_chunked(req.headers))
      return {detail::Framing::Chunked, 0, Announce::Chunked};
    if (auto n = detail::content_length(req.headers))
      return {*n ? detail::Framing::Length : detail::Framing::None, *n, Announce::Length};
    if (req.body.is_end_stream()) {
      bool payload = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
      return {detail::Framing::None, 0, payload ? Announce::Length : Announce::None};
    }
    if (auto n = req.body.exact_length()) return {detail::Framing::Length, *n, Announce::Length};
    return {detail::Framing::Chunked, 0, Announce::Chunked};
  }

  static void build_head(Connection& c, const Request& req, const Target& t,
                         const FramingChoice& framing) {
    const auto names =
        req.extensions.header_case_recorded ? detail::NameCase::AsStored : detail::NameCase::Lower;
    std::string& h = c.head;
    h.clear();
    // The request line always uses the origin-form path and HTTP/1.1, whatever form and version
    // the request came with.
    h.append(req.method).append(" ").append(t.path_query).append(" HTTP/1.1\r\n");
    // An existing host header is passed on through the loop below; one built from the URI is added
    // only when the request has none.
    if (!req.headers.contains("host"))
      detail::append_header_line(h, "host", t.host_header, detail::NameCase::Lower);
    const detail::HopByHop hop(req.headers);
    // Proxy credentials are the client's word to this proxy, not to the origin.
    for (const auto& f : req.headers)
      if (!hop.drops(f.name) && !detail::is_framing_header(f.name) &&
          !iequals(f.name, "proxy-authorization"))
        detail::append_header_line(h, f.name, f.value, names);
    if (detail::header_has_token(req.headers, "te", "trailers"))
      detail::append_header_line(h, "te", "trailers", detail::NameCase::Lower);
    switch (framing.announce) {
      case Announce::None:
        break;
      case Announce::Length: {
        // A uint64 has at most 20 digits, so 24 characters always fit and to_chars cannot fail.
        char digits[24];
        auto [p, e] = std::to_chars(digits, digits + sizeof digits, framing.length);
        (void)e;
        detail::append_header_line(h, "content-length", std::string_view(digits, p - digits),
                                   detail::NameCase::Lower);
        break;
      }
      case Announce::Chunked:
        detail::append_header_line(h, "transfer-encoding", "chunked", detail::NameCase::Lower);
        break;
    }
    h.append("\r\n");
  }

  asio::awaitable<std::pair<error_code, std::unique_ptr<Connection>>> connect(
      const Target& t, const DestinationPolicy& policy) {
    // Resolution, destination policy and address fallback all happen in connect_destination; its
    // error is returned with a null connection.
    auto connected = co_await detail::connect_destination(*resolver_, t.key.host, t.key.port,
                                                          policy, fallback_delay_);
    if (!connected) co_return std::pair{connected.error(), nullptr};
    if (!t.key.https)
      co_return std::pair{error_code{}, std::make_unique<Connection>(
                                            detail::make_byte_stream(std::move(*connected)))};
    // A server that takes the connection and never answers is given up as one that never
    // answers the request.
    auto tls = co_await tls_->connect(std::move(*connected), t.key.host, head_timeout_);
    if (!tls) co_return std::pair{tls.error(), nullptr};
    co_return std::pair{error_code{}, std::make_unique<Connection>(std::move(*tls))};
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Resolver> resolver_;
  TrustAnchors anchors_;
  std::shared_ptr<detail::TlsClient> tls_;
  std::chrono::steady_clock::duration fallback_delay_;
  std::chrono::steady_clock::duration head_timeout_;
  std::chrono::steady_clock::duration stall_timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor ex,
                                               HttpClientOptions options) {
  // Each client owns its own pool, created on the given executor, which also runs the pool's sweep
  // timer.
  return std::make_shared<ClientImpl>(std::move(ex), std::move(options));
}

}  // namespace kestrine
