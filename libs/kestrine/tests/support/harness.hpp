#pragma once
// Shared pieces of the engine's tests: a runtime, child processes (curl, the Python origin), a
// proxy on a loopback port with recording hooks, a raw socket client and test certificates.
#include <kestrine/hooks.hpp>
#include <kestrine/server.hpp>
#include <kestrine/upstream_client.hpp>

#include "routine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `op` on the runtime and waits for its result (rethrowing its failure).
  template <class T>
  T run(asio::awaitable<T> op);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

struct ProcessResult {
  int status = -1;  // exit code, or -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up on PATH) and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv);

// curl through the proxy at `proxy_port` (or straight, when 0); `-s` and the proxy flag added.
ProcessResult curl(unsigned short proxy_port, std::vector<std::string> args);

// The Python origin of support/origin.py, listening on 127.0.0.1.
class Origin {
 public:
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };
  explicit Origin(std::optional<Tls> tls = std::nullopt);
  // Another script of support/, plain HTTP, that prints its port first.
  static Origin script(const std::string& name);
  Origin(Origin&& other) noexcept;
  ~Origin();
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;  // http://127.0.0.1:port/path

 private:
  explicit Origin(std::vector<std::string> argv, bool tls);
  int pid_ = -1;
  int stdin_ = -1;
  unsigned short port_ = 0;
  bool tls_ = false;
};

// Forwards everything unless told otherwise, and counts the hook calls.
class RecordingHooks : public kestrine::HttpHooks, public kestrine::MessageHooks {
 public:
  // Returning a decision replaces the default forward.
  std::function<std::optional<kestrine::RequestDecision>(kestrine::Request&)> on_request;
  std::atomic<int> requests{0};
  std::atomic<int> responses{0};
  std::atomic<int> errors{0};
  std::atomic<int> interceptions{0};
  std::mutex m;
  std::vector<std::string> seen_uris;  // as handle_request received them

  asio::awaitable<kestrine::RequestDecision> handle_request(kestrine::RequestContext,
                                                            kestrine::Request request) override;
  asio::awaitable<bool> decide_interception(kestrine::RequestContext,
                                            const kestrine::Request&) override;
  asio::awaitable<kestrine::Response> handle_response(kestrine::RequestContext,
                                                      kestrine::Response response) override;
  asio::awaitable<kestrine::Response> handle_error(kestrine::RequestContext,
                                                   kestrine::UpstreamError error) override;
  asio::awaitable<std::optional<kestrine::WsMessage>> inspect_websocket_message(
      kestrine::MessageDirection, kestrine::WsMessage message) override;

  std::vector<std::string> uris();
};

// A shutdown signal that the test completes.
class ShutdownSwitch {
 public:
  explicit ShutdownSwitch(asio::any_io_executor ex);
  asio::awaitable<void> signal();
  void trigger();

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// The server's options as a test sets them: the listener forms' name cases by default.
struct ServerOptions {
  kestrine::Http1Options http1{true, true};
  kestrine::Http2Options http2;
  kestrine::WebsocketOptions websocket;
};

// A running proxy on 127.0.0.1 with an ephemeral port.
class Proxy {
 public:
  explicit Proxy(Runtime& rt, std::shared_ptr<RecordingHooks> hooks = nullptr,
                 kestrine::HttpClientOptions client_options = {},
                 asio::ip::address listen = asio::ip::make_address("127.0.0.1"),
                 ServerOptions server = {});
  ~Proxy();
  unsigned short port() const { return port_; }
  RecordingHooks& hooks() { return *hooks_; }
  std::shared_ptr<kestrine::HttpClient> client() { return client_; }
  kestrine::ProxyContext context();  // for serving streams directly
  // Triggers the shutdown and waits for the run to complete.
  std::optional<kestrine::ProxyError> stop(std::chrono::seconds limit = std::chrono::seconds(10));
  // Triggers the shutdown without waiting.
  void trigger_shutdown() { shutdown_.trigger(); }
  std::future_status wait_for(std::chrono::milliseconds d) { return done_.wait_for(d); }

 private:
  Runtime& rt_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::shared_ptr<kestrine::HttpClient> client_;
  ShutdownSwitch shutdown_;
  unsigned short port_ = 0;
  std::future<std::optional<kestrine::ProxyError>> done_;
  bool stopped_ = false;
};

// A blocking loopback client for byte-exact exchanges. Every call gives up after `timeout`.
class RawClient {
 public:
  explicit RawClient(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                     const char* address = "127.0.0.1", const char* from = nullptr);
  ~RawClient();
  void send(std::string_view bytes);
  // Reads one response: head, then a Content-Length or chunked body. Empty when the connection
  // closed first.
  std::string read_response();
  // Reads until the peer closes (or the time runs out); true when it closed.
  bool wait_closed(std::string* rest = nullptr);
  void shutdown_write();
  void reset();  // close with RST
  int fd() const { return fd_; }

 private:
  bool read_more();
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_;
};

// Headers of a raw response head as (name, value) with names as written.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& response);
std::string body_of(const std::string& response);
int status_of(const std::string& response);

// A CA and a leaf certificate for `names` (DNS names or IP addresses), signed by it.
struct TestPki {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};
// Without `subject_alt_name` the leaf names its first name in its common name only.
TestPki make_test_pki(const std::vector<std::string>& names, bool subject_alt_name = true);
// Writes `text` to a fresh file in a per-process temporary folder; returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);

// Peak resident memory of this process in KiB.
long peak_rss_kib();
// Memory figures mean nothing in the sanitizer build (shadow memory, freed blocks held in
// quarantine): tests that measure them skip themselves there.
#ifdef ORVALIS_SANITIZED
#define SKIP_MEMORY_FIGURES_UNDER_SANITIZERS() \
  GTEST_SKIP() << "memory figures are not the program's under the sanitizers"
#else
#define SKIP_MEMORY_FIGURES_UNDER_SANITIZERS() (void)0
#endif
// From /proc/self: resident memory now (VmRSS) and its peak (VmHWM) since reset_peak_rss(), in
// KiB; the descriptors this process has open.
long rss_now_kib();
long rss_peak_kib();
void reset_peak_rss();
std::size_t open_descriptors();

// A runtime and a plain origin shared by the tests of one suite.
class OriginSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt = new Runtime(4);
    origin = new Origin();
  }
  static void TearDownTestSuite() {
    delete origin;
    delete rt;
    origin = nullptr;
    rt = nullptr;
  }
  static inline Runtime* rt = nullptr;
  static inline Origin* origin = nullptr;
};

template <class T>
T Runtime::run(asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(io_, std::move(op), [&p](std::exception_ptr e, auto... v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v)...);
  });
  return f.get();
}

template <>
inline void Runtime::run<void>(asio::awaitable<void> op) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(io_, std::move(op), [&p](std::exception_ptr e) {
    if (e)
      p.set_exception(e);
    else
      p.set_value();
  });
  f.get();
}

}  // namespace test
