// Load client for HTTPS through an HTTP proxy's CONNECT tunnels (and the same traffic straight
// to the origin, for the reference figure). Blocking OpenSSL in forked processes: one process
// per connection for kept-alive load, a few processes looping for new tunnels, because OpenSSL
// contends across threads of one process.
//
//   tunnel_load keepalive  --target H:P [--proxy H:P] --ca PEM [--path /x] [--conns N]
//                          [--seconds S]
//   tunnel_load newtunnel  --target H:P [--proxy H:P] --ca PEM [--path /x] [--conns N]
//                          [--seconds S] [--resume]
//   tunnel_load mint       --proxy H:P --ca PEM [--names N]
//   tunnel_load bulk       --target H:P [--proxy H:P] [--bytes N] [--seconds S]
//   tunnel_load bulk-serve --listen H:P [--seconds S]
//   tunnel_load relay      --listen H:P [--seconds S]
//
// Every loop stops by itself: at --seconds, at --max-requests per process, or at a hard alarm.
// Results are one JSON line on standard output.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string target;  // CONNECT authority, or the origin when there is no proxy
  std::string proxy;
  std::string ca;
  std::string sni;
  std::string path = "/1k";
  std::string listen;
  int conns = 1;
  double seconds = 5;
  long max_requests = 5'000'000;
  int names = 50;
  long long bytes = 1LL << 30;
  bool plain = false;   // HTTP inside the tunnel instead of TLS
  bool resume = false;  // new tunnels offer the session of the one before, as a phone does
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_load: %s\n", why.c_str());
  std::exit(2);
}

std::pair<std::string, std::string> split_host_port(const std::string& hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) die("expected HOST:PORT, got " + hp);
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

// Only loopback addresses are ever dialled or bound.
bool is_loopback_v4(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool is_loopback(const addrinfo* ai) {
  if (ai->ai_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, ai->ai_addr, sizeof v4);
    return is_loopback_v4(v4.sin_addr);
  }
  if (ai->ai_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, ai->ai_addr, sizeof v6);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

int dial(const std::string& host_port) {
  auto [host, port] = split_host_port(host_port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!is_loopback(ai)) continue;
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// A connection: plain socket or TLS over it, with a read buffer for parsing responses.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { reset(); }

  void reset() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
    pos_ = 0;
  }
  bool open() const { return fd_ >= 0; }
  // Bytes read past what was parsed; the caller takes them over.
  std::string take_buffered() {
    std::string rest = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return rest;
  }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }

  bool start_tls(SSL_CTX* ctx, const std::string& sni, SSL_SESSION* session = nullptr) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (session) SSL_set_session(ssl_, session);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    SSL_set1_host(ssl_, sni.c_str());
    if (!buf_.empty() && pos_ < buf_.size()) return false;  // bytes past the CONNECT answer
    buf_.clear();
    pos_ = 0;
    return SSL_connect(ssl_) == 1;
  }
  // The session to offer next time: under TLS 1.3 the last ticket that came, each one single-use.
  // Marks the connection shut down, or freeing it would make the session unresumable.
  SSL_SESSION* take_session() {
    if (!ssl_) return nullptr;
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    return SSL_get1_session(ssl_);
  }
  bool resumed() const { return ssl_ && SSL_session_reused(ssl_); }

  bool write_all(const char* p, size_t n) {
    while (n) {
      long w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)))
                    : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }

  // Raw read into `out`; 0 at the end, negative on failure.
  long read_some(char* out, size_t n) {
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      return static_cast<long>(k);
    }
    if (ssl_) {
      int r = SSL_read(ssl_, out, static_cast<int>(n));
      if (r > 0) return r;
      return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return ::recv(fd_, out, n, 0);
  }

  // Reads until the head ends; returns the head without the blank line.
  std::optional<std::string> read_head() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        std::string head = buf_.substr(pos_, end - pos_);
        pos_ = end + 4;
        compact();
        return head;
      }
      if (buf_.size() - pos_ > 65536 || !fill()) return std::nullopt;
    }
  }

  // Discards exactly n body bytes.
  bool skip(long long n) {
    char tmp[16384];
    while (n > 0) {
      long r = read_some(tmp, static_cast<size_t>(std::min<long long>(n, sizeof tmp)));
      if (r <= 0) return false;
      n -= r;
    }
    return true;
  }

  std::optional<std::string> read_line() {
    for (;;) {
      auto end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    compact();
    char tmp[16384];
    long r;
    if (ssl_) {
      int k = SSL_read(ssl_, tmp, sizeof tmp);
      r = k > 0 ? k : -1;
    } else {
      r = ::recv(fd_, tmp, sizeof tmp, 0);
    }
    if (r <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(r));
    return true;
  }
  void compact() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Head {
  int status = 0;
  std::map<std::string, std::string> fields;  // lower-case names
};

std::optional<Head> parse_head(const std::string& text) {
  Head h;
  size_t eol = text.find("\r\n");
  std::string status_line = text.substr(0, eol);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  h.status = std::atoi(status_line.c_str() + 9);
  while (eol != std::string::npos) {
    size_t start = eol + 2;
    eol = text.find("\r\n", start);
    std::string line =
        text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    h.fields[lower(line.substr(0, colon))] = line.substr(v);
  }
  return h;
}

// Reads one response to a request already sent; returns false on any failure or non-2xx.
// `keep` is cleared when the server closes after this response.
bool read_response(Conn& c, bool& keep) {
  auto text = c.read_head();
  if (!text) return false;
  auto head = parse_head(*text);
  if (!head) return false;
  keep = lower(head->fields["connection"]) != "close";
  if (lower(head->fields["transfer-encoding"]).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = c.read_line();
      if (!line) return false;
      long long n = std::strtoll(line->c_str(), nullptr, 16);
      if (n == 0) {
        for (;;) {  // trailer section
          auto t = c.read_line();
          if (!t) return false;
          if (t->empty()) break;
        }
        break;
      }
      if (!c.skip(n) || !c.read_line()) return false;
    }
  } else if (auto it = head->fields.find("content-length"); it != head->fields.end()) {
    if (!c.skip(std::atoll(it->second.c_str()))) return false;
  } else {
    keep = false;
    char tmp[16384];
    long r;
    while ((r = c.read_some(tmp, sizeof tmp)) > 0) {
    }
    if (r < 0) return false;
  }
  return head->status >= 200 && head->status < 300;
}

SSL_CTX* make_ctx(const std::string& ca, bool resume) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) die("SSL_CTX_new");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (ca.empty() || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
    die("cannot load the trust anchor " + ca);
  // Without --resume every tunnel pays a full handshake; with it, sessions are kept by hand
  // (one per process), so no internal cache is wanted either way.
  SSL_CTX_set_session_cache_mode(
      ctx, resume ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL : SSL_SESS_CACHE_OFF);
  if (!resume) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  return ctx;
}

// TCP to the proxy (or the origin), the CONNECT exchange when there is a proxy, then TLS.
bool open_tunnel(Conn& c, const Options& o, SSL_CTX* ctx, const std::string& authority,
                 const std::string& sni, SSL_SESSION* session = nullptr) {
  int fd = dial(o.proxy.empty() ? authority : o.proxy);
  if (fd < 0) return false;
  c.adopt(fd);
  if (!o.proxy.empty()) {
    if (!c.write_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))
      return false;
    auto text = c.read_head();
    if (!text) return false;
    auto head = parse_head(*text);
    if (!head || head->status != 200) return false;
  }
  if (o.plain) return true;
  return c.start_tls(ctx, sni, session);
}

std::string request_text(const Options& o, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + o.target + "\r\nUser-Agent: tunnel_load\r\n\r\n";
}

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// What one worker process reports back through its pipe.
struct WorkerResult {
  long ok = 0;
  long failed = 0;
  long resumed = 0;
  std::vector<float> latencies_ms;
};

bool write_fully(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_fully(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Kept-alive load: one tunnel, requests back to back, a new tunnel only when one breaks.
WorkerResult keepalive_worker(const Options& o, SSL_CTX* ctx, const std::string& sni) {
  WorkerResult r;
  Conn c;
  const auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds);
  const std::string req = request_text(o, o.path);
  while (Clock::now() < deadline && r.ok + r.failed < o.max_requests) {
    if (!c.open() && !open_tunnel(c, o, ctx, o.target, sni)) {
      ++r.failed;
      c.reset();
      usleep(10000);
      continue;
    }
    auto t0 = Clock::now();
    bool keep = true;
    if (c.write_all(req) && read_response(c, keep)) {
      ++r.ok;
      r.latencies_ms.push_back(static_cast<float>(since_ms(t0)));
    } else {
      ++r.failed;
      keep = false;
    }
    if (!keep) c.reset();
  }
  return r;
}

// New tunnels: TCP + CONNECT + handshake + one request, then close; the latency is all of it.
WorkerResult newtunnel_worker(const Options& o, SSL_CTX* ctx, const std::string& sni) {
  WorkerResult r;
  const auto deadline = Clock::now() + std::chrono::duration<double>(o.seconds);
  const std::string req = request_text(o, o.path);
  SSL_SESSION* session = nullptr;
  while (Clock::now() < deadline && r.ok + r.failed < o.max_requests) {
    auto t0 = Clock::now();
    Conn c;
    bool keep = true;
    if (open_tunnel(c, o, ctx, o.target, sni, session) && c.write_all(req) &&
        read_response(c, keep)) {
      ++r.ok;
      r.resumed += c.resumed() ? 1 : 0;
      r.latencies_ms.push_back(static_cast<float>(since_ms(t0)));
    } else {
      ++r.failed;
    }
    if (o.resume) {
      SSL_SESSION_free(session);
      session = c.take_session();
    }
  }
  SSL_SESSION_free(session);
  return r;
}

double percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int run_workers(const Options& o, bool keepalive) {
  const std::string sni = o.sni.empty() ? split_host_port(o.target).first : o.sni;
  std::vector<std::pair<pid_t, int>> kids;
  auto t0 = Clock::now();
  for (int i = 0; i < o.conns; ++i) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(fds[0]);
      alarm(static_cast<unsigned>(o.seconds) + 60);  // a stuck peer cannot keep us
      SSL_CTX* ctx = o.plain ? nullptr : make_ctx(o.ca, o.resume);
      WorkerResult r = keepalive ? keepalive_worker(o, ctx, sni) : newtunnel_worker(o, ctx, sni);
      uint64_t n = r.latencies_ms.size();
      write_fully(fds[1], &r.ok, sizeof r.ok);
      write_fully(fds[1], &r.failed, sizeof r.failed);
      write_fully(fds[1], &r.resumed, sizeof r.resumed);
      write_fully(fds[1], &n, sizeof n);
      write_fully(fds[1], r.latencies_ms.data(), n * sizeof(float));
      _exit(0);
    }
    close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  WorkerResult all;
  for (auto [pid, fd] : kids) {
    long ok = 0, failed = 0, resumed = 0;
    uint64_t n = 0;
    if (read_fully(fd, &ok, sizeof ok) && read_fully(fd, &failed, sizeof failed) &&
        read_fully(fd, &resumed, sizeof resumed) && read_fully(fd, &n, sizeof n)) {
      std::vector<float> lat(n);
      if (read_fully(fd, lat.data(), n * sizeof(float))) {
        all.ok += ok;
        all.failed += failed;
        all.resumed += resumed;
        all.latencies_ms.insert(all.latencies_ms.end(), lat.begin(), lat.end());
      }
    } else {
      ++all.failed;  // a worker that died counts as a failure
    }
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double p50 = percentile(all.latencies_ms, 0.50);
  double p99 = percentile(all.latencies_ms, 0.99);
  std::printf(
      "{\"ok\":%ld,\"failed\":%ld,\"resumed\":%ld,\"seconds\":%.3f,\"rate\":%.1f,"
      "\"p50_ms\":%.3f,\"p99_ms\":%.3f}\n",
      all.ok, all.failed, all.resumed, secs, static_cast<double>(all.ok) / secs, p50, p99);
  return 0;
}

// Minting cost: per fresh authority, the tunnel set-up (TCP + CONNECT + handshake) of the first
// tunnel, which mints, against the second to the same authority, which finds the cache.
int run_mint(const Options& o) {
  if (o.proxy.empty()) die("mint needs --proxy");
  SSL_CTX* ctx = make_ctx(o.ca, false);
  std::vector<float> first, second, extra;
  const std::string run = std::to_string(getpid()) + "-" +
                          std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
  long failed = 0;
  auto setup_ms = [&](const std::string& name) -> std::optional<double> {
    Conn c;
    auto t0 = Clock::now();
    if (!open_tunnel(c, o, ctx, name + ":443", name)) return std::nullopt;
    return since_ms(t0);
  };
  for (int i = 0; i < o.names; ++i) {
    // Never resolved: the tunnel ends after the handshake, before any request.
    const std::string name = "mint-" + run + "-" + std::to_string(i) + ".bench.test";
    auto a = setup_ms(name);
    auto b = setup_ms(name);
    if (!a || !b) {
      ++failed;
      continue;
    }
    first.push_back(static_cast<float>(*a));
    second.push_back(static_cast<float>(*b));
    extra.push_back(static_cast<float>(*a - *b));
  }
  std::printf(
      "{\"ok\":%zu,\"failed\":%ld,\"first_ms\":%.3f,\"second_ms\":%.3f,"
      "\"mint_ms\":%.3f}\n",
      first.size(), failed, percentile(first, 0.5), percentile(second, 0.5),
      percentile(extra, 0.5));
  return failed ? 1 : 0;
}

// Bulk download through a tunnel the proxy passes through: the first bytes are neither TLS nor
// a GET, so no proxy interprets them.
int run_bulk(const Options& o) {
  Options plain = o;
  plain.plain = true;
  Conn c;
  auto t0 = Clock::now();
  if (!open_tunnel(c, plain, nullptr, o.target, "")) die("cannot open the tunnel");
  if (!c.write_all("BULK " + std::to_string(o.bytes) + "\n")) die("cannot send the request");
  std::vector<char> buf(1 << 18);
  long long got = 0;
  const auto deadline = t0 + std::chrono::duration<double>(o.seconds);
  while (got < o.bytes && Clock::now() < deadline) {
    long r = c.read_some(buf.data(), buf.size());
    if (r <= 0) break;
    got += r;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"ok\":%d,\"failed\":%d,\"bytes\":%lld,\"seconds\":%.3f,\"mb_per_s\":%.1f}\n",
              got == o.bytes, got != o.bytes, got, secs, static_cast<double>(got) / 1e6 / secs);
  return got == o.bytes ? 0 : 1;
}

int listen_loopback(const std::string& where) {
  auto [host, port] = split_host_port(where);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || !is_loopback_v4(sa.sin_addr))
    die("listens on a loopback address only");
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0)
    die("cannot listen on " + where);
  return ls;
}

// One direction of the floor relay: the fewest calls an 8,192-byte buffer allows, one read and
// one write per buffer, the write marked as having more to come (the proxy's own copy does the
// same) and pushed when the source has nothing ready.
void relay_one_way(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t r = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::send(to, buf, 0, MSG_NOSIGNAL);  // push what is held
      r = ::recv(from, buf, sizeof buf, 0);
    }
    if (r <= 0) break;
    for (ssize_t off = 0; off < r;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_MORE | MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// A bare CONNECT relay with one 8,192-byte buffer per direction and a thread per direction: the
// floor of pass-through under that buffer, for bench/run to show beside the proxy.
int run_relay(const Options& o) {
  int ls = listen_loopback(o.listen);
  alarm(static_cast<unsigned>(o.seconds));
  for (;;) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      Conn client;
      client.adopt(fd);
      auto head = client.read_head();
      int up = -1;
      if (head && head->rfind("CONNECT ", 0) == 0) {
        std::string authority = head->substr(8, head->find(' ', 8) - 8);
        up = dial(authority);
      }
      std::string early = client.take_buffered();
      if (up < 0 || !client.write_all("HTTP/1.1 200 Connection established\r\n\r\n") ||
          ::send(up, early.data(), early.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(early.size())) {
        if (up >= 0) close(up);
        return;
      }
      timeval none{0, 0};  // dial's time-outs would end an idle tunnel
      setsockopt(up, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      setsockopt(up, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      std::thread back(relay_one_way, up, fd);
      relay_one_way(fd, up);
      back.join();
      close(up);
    }).detach();
  }
}

// The far end of the bulk tunnel: "BULK n\n" in, n bytes out. A process per connection; the
// server ends by itself after --seconds.
int run_bulk_serve(const Options& o) {
  int ls = listen_loopback(o.listen);
  signal(SIGCHLD, SIG_IGN);
  alarm(static_cast<unsigned>(o.seconds));
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fork() == 0) {
      close(ls);
      alarm(300);
      Conn c;
      c.adopt(fd);
      std::string line;
      char ch;
      while (line.size() < 64 && c.read_some(&ch, 1) == 1 && ch != '\n') line += ch;
      long long n = line.rfind("BULK ", 0) == 0 ? std::atoll(line.c_str() + 5) : 0;
      std::vector<char> block(1 << 18, 'x');
      while (n > 0) {
        size_t k =
            static_cast<size_t>(std::min<long long>(n, static_cast<long long>(block.size())));
        if (!c.write_all(block.data(), k)) break;
        n -= static_cast<long long>(k);
      }
      _exit(0);
    }
    close(fd);
  }
}

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: tunnel_load MODE [options]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain") {
      o.plain = true;
      continue;
    }
    if (a == "--resume") {
      o.resume = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--target")
      o.target = v;
    else if (a == "--proxy")
      o.proxy = v;
    else if (a == "--ca")
      o.ca = v;
    else if (a == "--sni")
      o.sni = v;
    else if (a == "--path")
      o.path = v;
    else if (a == "--listen")
      o.listen = v;
    else if (a == "--conns")
      o.conns = std::max(1, std::atoi(v.c_str()));
    else if (a == "--seconds")
      o.seconds = std::clamp(std::atof(v.c_str()), 0.1, 3600.0);
    else if (a == "--max-requests")
      o.max_requests = std::max(1L, std::atol(v.c_str()));
    else if (a == "--names")
      o.names = std::clamp(std::atoi(v.c_str()), 1, 10000);
    else if (a == "--bytes")
      o.bytes = std::max(1LL, std::atoll(v.c_str()));
    else
      die("unknown option " + a);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = parse(argc, argv);
  if (o.mode == "keepalive" || o.mode == "newtunnel") {
    if (o.target.empty()) die("--target is required");
    return run_workers(o, o.mode == "keepalive");
  }
  if (o.mode == "mint") return run_mint(o);
  if (o.mode == "bulk") return run_bulk(o);
  if (o.mode == "bulk-serve") return run_bulk_serve(o);
  if (o.mode == "relay") return run_relay(o);
  die("unknown mode " + o.mode);
}
