/*
 * Test support built around one io_context: a Runtime runs it on its own threads, and a Proxy
 * borrows that Runtime to start the library's run, reporting the result through a future. The
 * Proxy's ShutdownSwitch is a timer: signal() waits on it and trigger() expires it. Child
 * processes (curl and a Python origin) run on pipes, and Origin takes its port from the child's
 * first stdout line, so the child must print that line before it serves. RawClient is a blocking
 * socket with a minimal HTTP/1.1 response reader. The rest builds an in-memory CA and leaf and
 * reads memory and descriptor counts from Linux /proc.
 */
#include "support/harness.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace test {

using namespace std::chrono_literals;

Runtime::Runtime(unsigned threads) {
  // The work guard keeps io_.run() from returning while no work is queued, so the threads stay
  // alive until destruction.
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Dropping the guard and then calling stop() makes every run() return even with handlers pending,
// so join cannot block; those pending operations are abandoned.
Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// --- processes --------------------------------------------------------------------------

namespace {

struct Spawned {
  pid_t pid;
  int out;
  int err;
  // Only the pipe ends the parent keeps are stored: the read ends of the child's stdout and
  // stderr.
  int in = -1;  // write end of the child's stdin, when asked for
};

// posix_spawnp looks argv[0] up on PATH. Every pipe end is O_CLOEXEC, so the child keeps only the
// copies dup2'd onto descriptors 0 to 2, since dup2 clears that flag.
Spawned spawn(const std::vector<std::string>& argv, bool stdin_pipe = false) {
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (stdin_pipe)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns an error number instead of setting errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its copies of the write ends. Otherwise its own reads would never see
  // end-of-file after the child exits.
  close(out[1]);
  close(err[1]);
  if (stdin_pipe) close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return {pid, out[0], err[0], in[1]};
}

}  // namespace

// Polls both pipes together, so a child that fills one pipe is not blocked while the parent waits
// on the other. A read returning 0 or an error closes that side.
ProcessResult run_process(const std::vector<std::string>& argv) {
  Spawned s = spawn(argv);
  ProcessResult r;
  pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(s.pid, &status, 0);
  // A child ended by a signal reports -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ProcessResult curl(unsigned short proxy_port, std::vector<std::string> args) {
  // -sS suppresses progress output but still prints errors to stderr; --max-time bounds every call
  // at 30 s.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
  if (proxy_port) {
    argv.push_back("-x");
    argv.push_back("http://127.0.0.1:" + std::to_string(proxy_port));
  } else {
    // Port 0 means a direct request, and --noproxy "*" stops proxy environment variables from
    // applying.
    argv.push_back("--noproxy");
    argv.push_back("*");
  }
  for (auto& a : args) argv.push_back(std::move(a));
  return run_process(argv);
}

// --- origin -----------------------------------------------------------------------------

namespace {

std::vector<std::string> origin_argv(const std::optional<Origin::Tls>& tls) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ORVALIS_TEST_DIR) + "/support/origin.py"};
  // With TLS, the script receives the paths of the certificate and key files.
  if (tls) argv.insert(argv.end(), {"--cert", tls->cert_file, "--key", tls->key_file});
  return argv;
}

}  // namespace

Origin::Origin(std::optional<Tls> tls) : Origin(origin_argv(tls), tls.has_value()) {}

// Runs another script from the support directory, always without TLS.
Origin Origin::script(const std::string& name) {
  return Origin({"/usr/bin/python3", std::string(ORVALIS_TEST_DIR) + "/support/" + name}, false);
}

// The source's pid and stdin become -1, so its destructor kills and closes nothing.
Origin::Origin(Origin&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_(std::exchange(o.stdin_, -1)),
      port_(o.port_),
      tls_(o.tls_) {}

// stdout is read one byte at a time up to the first newline, with at most 10 s of waiting per
// byte. That line is the port, and std::stoi throws if it is not numeric. stderr is closed at
// once, while stdin's write end is kept until destruction.
Origin::Origin(std::vector<std::string> argv, bool tls) : tls_(tls) {
  Spawned s = spawn(argv, true);
  pid_ = s.pid;
  stdin_ = s.in;
  close(s.err);
  std::string line;
  char c;
  pollfd p{s.out, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(s.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(s.out);
  if (line.empty()) throw std::runtime_error("origin did not start");
  port_ = static_cast<unsigned short>(std::stoi(line));
}

Origin::~Origin() {
  if (pid_ > 0) {
    // SIGKILL followed by waitpid reaps the child, so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) close(stdin_);
}

std::string Origin::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// --- hooks ------------------------------------------------------------------------------

asio::awaitable<kestrine::RequestDecision> RecordingHooks::handle_request(
    kestrine::RequestContext, kestrine::Request request) {
  ++requests;
  {
    std::lock_guard l(m);
    // Appended under m, because requests may arrive on several runtime threads.
    seen_uris.push_back(request.uri);
  }
  if (on_request) {
    // on_request may supply its own decision; nullopt falls through to forwarding the request
    // unchanged.
    if (auto d = on_request(request)) co_return std::move(*d);
  }
  co_return kestrine::ForwardRequest{std::move(request)};
}

asio::awaitable<bool> RecordingHooks::decide_interception(kestrine::RequestContext,
                                                          const kestrine::Request&) {
  ++interceptions;
  // Always declines interception.
  co_return false;
}

asio::awaitable<kestrine::Response> RecordingHooks::handle_response(kestrine::RequestContext,
                                                                    kestrine::Response response) {
  ++responses;
  co_return response;
}

asio::awaitable<kestrine::Response> RecordingHooks::handle_error(kestrine::RequestContext ctx,
                                                                 kestrine::UpstreamError error) {
  ++errors;
  // Counts the error, then defers to the default HttpHooks error response.
  co_return co_await HttpHooks::handle_error(ctx, std::move(error));
}

asio::awaitable<std::optional<kestrine::WsMessage>> RecordingHooks::inspect_websocket_message(
    kestrine::MessageDirection, kestrine::WsMessage message) {
  co_return message;
}

std::vector<std::string> RecordingHooks::uris() {
  std::lock_guard l(m);
  // Returns a copy taken under the lock, so callers can read it while requests continue.
  return seen_uris;
}

// --- proxy ------------------------------------------------------------------------------

ShutdownSwitch::ShutdownSwitch(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)),
      timer_(std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max())) {
}

// The shared timer is copied first, so it outlives the switch while waiting. Dispatching onto the
// strand orders async_wait against trigger's expires_at. The timer starts at time_point::max and
// never fires on its own. The wait ends with operation_aborted when trigger changes the expiry, or
// at once if trigger already ran; the error is swallowed, so either case ends signal().
asio::awaitable<void> ShutdownSwitch::signal() {
  auto t = timer_;
  co_await asio::dispatch(strand_, asio::use_awaitable);
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ShutdownSwitch::trigger() {
  // Posted to the strand, so it may be called from any thread, even before signal() has started
  // waiting.
  asio::post(strand_, [t = timer_] { t->expires_at(asio::steady_timer::time_point::min()); });
}

Proxy::Proxy(Runtime& rt, std::shared_ptr<RecordingHooks> hooks,
             kestrine::HttpClientOptions client_options, asio::ip::address listen,
             ServerOptions server)
    : rt_(rt),
      hooks_(hooks ? std::move(hooks) : std::make_shared<RecordingHooks>()),
      client_(kestrine::HttpClient::create(rt.executor(), std::move(client_options))),
      shutdown_(rt.executor()) {
  // Binding port 0 here makes port() known before the run starts.
  asio::ip::tcp::acceptor acceptor(rt.io(), {listen, 0});
  port_ = acceptor.local_endpoint().port();
  kestrine::ProxyBuilder b;
  b.with_server({std::move(acceptor), server.http1, server.http2})
      .with_websocket_options(server.websocket)
      .with_client(client_)
      .with_http_hooks(hooks_)
      .with_message_hooks(hooks_)
      .with_graceful_shutdown(shutdown_.signal());
  // The promise is shared into the completion handler, which forwards either the exception or the
  // result into done_.
  auto promise = std::make_shared<std::promise<std::optional<kestrine::ProxyError>>>();
  done_ = promise->get_future();
  asio::co_spawn(rt.io(), std::move(b).run(),
                 [promise](std::exception_ptr e, std::optional<kestrine::ProxyError> r) {
                   if (e)
                     promise->set_exception(e);
                   else
                     promise->set_value(std::move(r));
                 });
}

Proxy::~Proxy() {
  // Stops on destruction unless stop() already ran, so tests need not stop explicitly.
  if (!stopped_) stop();
}

kestrine::ProxyContext Proxy::context() {
  kestrine::ProxyContext ctx;
  ctx.client = client_;
  ctx.http_hooks = hooks_;
  ctx.message_hooks = hooks_;
  ctx.client_addr = {asio::ip::make_address("127.0.0.1"), 1};
  return ctx;
}

std::optional<kestrine::ProxyError> Proxy::stop(std::chrono::seconds limit) {
  // Set first so the destructor does not trigger again. done_ can be read only once.
  stopped_ = true;
  shutdown_.trigger();
  if (done_.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("proxy run did not complete");
  return done_.get();
}

// --- raw client -------------------------------------------------------------------------

RawClient::RawClient(unsigned short port, std::chrono::milliseconds timeout, const char* address,
                     const char* from)
    : timeout_(timeout) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The optional source address is bound with sin_port still 0, so the kernel picks the source
  // port; the destination port is set afterwards.
  if (from) {
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind failed");
  }
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawClient::read_more() {
  pollfd p{fd_, POLLIN, 0};
  // Waits up to timeout_ for data. Returns false on timeout, peer close or error; otherwise
  // appends one recv's bytes to buf_.
  if (poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns one response from buf_ and keeps any bytes after it for the next call. If no complete
// head arrives before a timeout or close, it returns whatever has arrived. Responses with status
// 1xx, 204 or 304 have no body. A chunked body ends at the last chunk, a Content-Length body after
// that many bytes, and otherwise the head alone is returned.
std::string RawClient::read_response() {
  std::size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return std::exchange(buf_, {});
  std::string head = buf_.substr(0, head_end + 4);
  std::size_t total = head_end + 4;
  int status = status_of(head);
  bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  std::optional<std::size_t> length;
  bool chunked = false;
  for (auto& [k, v] : header_lines(head)) {
    std::string lk;
    for (char c : k) lk.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lk == "content-length") length = std::stoul(v);
    if (lk == "transfer-encoding" && v.find("chunked") != std::string::npos) chunked = true;
  }
  if (!bodiless && chunked) {
    // Stops at CRLF "0" CRLF CRLF after the head, or at a body that begins with the last chunk.
    // For example, "4\r\nwiki\r\n0\r\n\r\n" ends at its final CRLF.
    while (buf_.find("\r\n0\r\n\r\n", head_end) == std::string::npos &&
           buf_.compare(total, 5, "0\r\n\r\n") != 0)
      if (!read_more()) break;
    auto end = buf_.find("0\r\n\r\n", total);
    // With no end marker by timeout or close, everything read so far is returned.
    total = end == std::string::npos ? buf_.size() : end + 5;
  } else if (!bodiless && length) {
    while (buf_.size() < total + *length)
      if (!read_more()) break;
    // A body cut short by timeout or close returns only the bytes that arrived.
    total = std::min(buf_.size(), total + *length);
  }
  std::string out = buf_.substr(0, total);
  buf_.erase(0, total);
  return out;
}

// Reads until the peer closes, keeping the bytes received. Returns false if timeout_ passes with
// no data first. rest, if given, receives the leftover bytes.
bool RawClient::wait_closed(std::string* rest) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    buf_.append(buf, static_cast<std::size_t>(n));
  }
  if (rest) *rest = std::exchange(buf_, {});
  return true;
}

// Half-close: the peer reads end-of-file while this side can still read.
void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void RawClient::reset() {
  // Linger on with a zero timeout makes close send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

// Skips the status line and splits each header line at its first colon, dropping leading spaces
// from the value. Lines without a colon are skipped.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& response) {
  std::vector<std::pair<std::string, std::string>> out;
  auto end = response.find("\r\n\r\n");
  std::size_t pos = response.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    auto next = response.find("\r\n", pos + 2);
    auto line = response.substr(pos + 2, next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.emplace_back(line.substr(0, colon), v);
    }
    pos = next;
  }
  return out;
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

int status_of(const std::string& response) {
  // The status digits start at offset 9, after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200. Anything
  // under 12 bytes gives 0.
  if (response.size() < 12) return 0;
  return std::atoi(response.c_str() + 9);
}

// --- certificates -----------------------------------------------------------------------

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject certificates give the extension context, which the key identifier
  // extensions draw on.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert c(X509_new(), &X509_free);
  // Version value 2 is X.509 v3. The certificate is valid from one hour ago until 30 days ahead.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate is self-issued, with issuer name equal to subject name.
  // Signing is left to the caller.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return c;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written to a memory BIO and copied out before the BIO is freed.
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& names, bool subject_alt_name) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "engine test root", nullptr, nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The root's key identifier is what the leaf's authority key identifier (keyid) refers to.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());

  Key leaf_key = new_key();
  Cert leaf = new_cert(leaf_key.get(), names.front().c_str(), ca.get(), ca_key.get(), 2);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    boost::system::error_code ec;
    asio::ip::make_address(n, ec);
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (subject_alt_name) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san.c_str());
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  X509_sign(leaf.get(), ca_key.get(), EVP_sha256());
  return {pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  // One directory per process id, created on the first call; writing the same name again
  // overwrites the file.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("kestrine-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

namespace {
long status_field_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
}  // namespace

long rss_now_kib() { return status_field_kib("VmRSS"); }
long rss_peak_kib() { return status_field_kib("VmHWM"); }
// Writing 5 to clear_refs resets VmHWM to the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t open_descriptors() {
  std::size_t n = 0;
  // Counts the entries in /proc/self/fd, which include the descriptor the iterator itself holds
  // open.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // On Linux, ru_maxrss is reported in kilobytes.
  return u.ru_maxrss;
}

}  // namespace test
