// The start-up as a user meets it: the headless program on the fixed port range, stopped with
// SIGINT. Serial: it binds 7777 and up.
#include "proxy/start_proxy.hpp"

#include "support/echo_origin.hpp"
#include "support/proxy_stack.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <set>
#include <thread>

using namespace orvalis::test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// headless-proxy as a child process, its standard output read line by line.
class Headless {
 public:
  // With `env`, exactly that environment; else the test's own.
  explicit Headless(std::vector<std::string> args,
                    std::optional<std::vector<std::string>> env = std::nullopt) {
#ifdef ORVALIS_SANITIZED
    // The sanitizers' settings (leak suppressions among them) go with any environment.
    if (env)
      for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env->push_back(std::string(name) + "=" + v);
#endif
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      std::vector<char*> argv;
      std::string program = ORVALIS_BINARY_DIR "/tools/headless-proxy";
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (env) {
        std::vector<char*> envp;
        for (auto& e : *env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
      } else {
        ::execv(program.c_str(), argv.data());
      }
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Headless() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // A variable of the running process's environment, as its image started with it.
  std::optional<std::string> environment(const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
  }

  // The process's thread names, its main thread first.
  std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    std::vector<long> ids;
    for (const auto& e : std::filesystem::directory_iterator(task))
      ids.push_back(std::stol(e.path().filename()));
    std::sort(ids.begin(), ids.end());
    for (long id : ids) {
      std::ifstream in(task + "/" + std::to_string(id) + "/comm");
      std::string name;
      std::getline(in, name);
      names.push_back(name);
    }
    return names;
  }

  // The next line of standard output, or nothing after `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until one satisfies `pred`.
  template <class Pred>
  std::optional<std::string> line_where(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
    return std::nullopt;
  }
  // The "proxy-event" "started" data.
  nlohmann::json started() {
    auto line =
        line_where([](const std::string& l) { return l.find("\"started\"") != std::string::npos; });
    if (!line) return nullptr;
    auto j = nlohmann::json::parse(*line);
    EXPECT_EQ(j["event"], "proxy-event");
    return nlohmann::json::parse(j["payload"]["data"].get<std::string>());
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // The exit status, or nothing if the process is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string stderr_text() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// Holds ports on 0.0.0.0 as another program would.
class PortHolder {
 public:
  void hold(std::uint16_t port) {
    auto& a = held_.emplace_back(io_);
    a.open(asio::ip::tcp::v4());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind({asio::ip::address_v4::any(), port});
    a.listen();
  }

 private:
  asio::io_context io_;
  std::list<asio::ip::tcp::acceptor> held_;
};

bool can_connect(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// The two interrupts, the second once the listener has closed (two signals close together would
// merge into one); the program then ends with status 0.
void stop(Headless& proxy, std::uint16_t port) {
  proxy.interrupt();
  for (int i = 0; i < 100 && can_connect(port); ++i) std::this_thread::sleep_for(20ms);
  proxy.interrupt();
  EXPECT_EQ(proxy.wait_exit(), 0);
}

TEST(StartProxy, TakesTheNextPortWhen7777IsHeldAndStopsAtTheSecondInterrupt) {
  TempDir config;
  EchoOrigin origin;
  PortHolder other;
  other.hold(7777);
  Headless proxy({"--config-dir", config.path().string()});
  auto started = proxy.started();
  ASSERT_EQ(started, nlohmann::json({{"port", "7778"}}));
  EXPECT_TRUE(std::filesystem::exists(config.path() / "ca" / "key.pem"));

  // The port is held by the time it is announced.
  EXPECT_TRUE(can_connect(7778));
  auto r = curl("http://127.0.0.1:7778", origin.url("/via-headless"));
  EXPECT_TRUE(r.out.starts_with("200\n")) << r.out;
  auto hit = proxy.line_where([](const std::string& l) { return l.starts_with("NEW HIT: "); });
  ASSERT_TRUE(hit);
  EXPECT_NE(hit->find(origin.url("/via-headless")), std::string::npos);
  auto event =
      proxy.line_where([](const std::string& l) { return l.find("\"hit\"") != std::string::npos; });
  ASSERT_TRUE(event);

  // First interrupt: the listener closes, the command goes on waiting.
  proxy.interrupt();
  for (int i = 0; i < 100 && can_connect(7778); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(can_connect(7778));
  EXPECT_FALSE(proxy.wait_exit(300ms));
  // Second interrupt: the line, then the reply.
  proxy.interrupt();
  EXPECT_EQ(proxy.line_where([](const std::string& l) { return l.starts_with("Ctrl+C"); }),
            "Ctrl+C received, shutting down...");
  EXPECT_EQ(proxy.wait_exit(), 0);
}

TEST(StartProxy, APortFoundFreeStaysHeldByTheOneThatFoundIt) {
  // Two proxies starting together must not both announce the same port.
  TempDir config_a, config_b;
  EchoOrigin origin;
  Headless a({"--config-dir", config_a.path().string()});
  Headless b({"--config-dir", config_b.path().string()});
  auto started_a = a.started(), started_b = b.started();
  ASSERT_TRUE(started_a.contains("port"));
  ASSERT_TRUE(started_b.contains("port"));
  ASSERT_NE(started_a["port"], started_b["port"]);
  for (auto* proxy : {&a, &b}) {
    const auto port = (proxy == &a ? started_a : started_b)["port"].get<std::string>();
    auto r = curl("http://127.0.0.1:" + port, origin.url("/via-" + port));
    EXPECT_TRUE(r.out.starts_with("200\n")) << r.out;
    auto hit = proxy->line_where([](const std::string& l) { return l.starts_with("NEW HIT: "); });
    ASSERT_TRUE(hit) << "no hit at the proxy that announced " << port;
    EXPECT_NE(hit->find(origin.url("/via-" + port)), std::string::npos);
  }
}

TEST(StartProxy, WithoutAFreePortSaysSoAndReplies) {
  TempDir config;
  PortHolder other;
  for (std::uint16_t p = 7777; p <= 7789; ++p) other.hold(p);
  Headless proxy({"--config-dir", config.path().string()});
  EXPECT_EQ(proxy.started(), nlohmann::json::object());
  EXPECT_EQ(proxy.wait_exit(), 0);
}

TEST(StartProxy, SendsTheSafeModeRequestAfterStarting) {
  TempDir config;
  Headless proxy({"--config-dir", config.path().string(), "--safe-mode", "off"});
  EXPECT_EQ(proxy.started(), nlohmann::json({{"port", "7777"}}));
  auto reply = proxy.line_where(
      [](const std::string& l) { return l.find("safe-mode-reply") != std::string::npos; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      nlohmann::json::parse(*reply)["payload"],
      nlohmann::json::parse("{\"cmd\":\"safe_mode\",\"status\":200,\"message\":\"success\"}"));
  // The control request is not a hit.
  EXPECT_FALSE(
      proxy.line_where([](const std::string& l) { return l.starts_with("NEW HIT"); }, 200ms));
  stop(proxy, 7777);
}

// An origin that answers each request with the same bytes, as written here, and closes.
class FixedOrigin {
 public:
  explicit FixedOrigin(std::string response) : response_(std::move(response)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          head.append(buf, n);
        }
        asio::write(s, asio::buffer(response_), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~FixedOrigin() {
    stopping_ = true;
    can_connect(port());
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::string response_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A coded response that cannot be decoded still reaches the client, as it would without the
// proxy, and the request is a hit all the same.
TEST(StartProxy, CodedResponsesTheProxyCannotDecodeStillReachTheClient) {
  // Raw deflate data labelled "deflate", which wants the zlib wrapper.
  const unsigned char raw_deflate[] = {0xab, 0x56, 0xca, 0xcf, 0x56, 0xb2, 0x2a, 0x29,
                                       0x2a, 0x4d, 0xd5, 0x51, 0xca, 0xcb, 0x2f, 0x49,
                                       0x55, 0xb2, 0x52, 0x2a, 0x4a, 0x2c, 0x57, 0x48,
                                       0x49, 0x4d, 0xcb, 0x49, 0x04, 0xf2, 0x6a, 0x01};
  const std::string deflated(reinterpret_cast<const char*>(raw_deflate), sizeof raw_deflate);
  struct Case {
    const char* what;
    std::string response;
    std::string body;                   // as the client receives it
    std::optional<std::string> coding;  // the Content-Encoding the client sees
  };
  const Case cases[] = {
      {"an empty chunked body labelled gzip decodes to empty",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
       "X-Origin: kept\r\n\r\n0\r\n\r\n",
       "", std::nullopt},
      {"raw deflate goes on as it came, coding and all",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
           std::to_string(deflated.size()) + "\r\nX-Origin: kept\r\n\r\n" + deflated,
       deflated, "deflate"},
  };
  TempDir config;
  Headless proxy({"--config-dir", config.path().string()});
  const auto port = proxy.started()["port"].get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixedOrigin origin(c.response);
    const std::string path = "/coded-" + std::to_string(&c - cases);
    TempDir out;
    const auto headers = (out.path() / "headers").string(), body = (out.path() / "body").string();
    auto r = run_command("curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:" + port +
                         " -D " + headers + " -o " + body + " '" + origin.url(path) + "' 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string head = read_file(headers), got = read_file(body);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("X-Origin: kept"), std::string::npos) << head;
    const auto at = head.find("Content-Encoding: ");
    if (c.coding)
      EXPECT_NE(head.find("Content-Encoding: " + *c.coding), std::string::npos) << head;
    else
      EXPECT_EQ(at, std::string::npos) << head;
    EXPECT_EQ(got, c.body);
    auto hit = proxy.line_where([&](const std::string& l) {
      return l.starts_with("NEW HIT: ") && l.find(origin.url(path)) != std::string::npos;
    });
    EXPECT_TRUE(hit) << "no hit for " << path;
  }
  stop(proxy, static_cast<std::uint16_t>(std::stoi(port)));
}

// Most of a phone's tunnels are passed through in safe mode: they must mint no leaf, or a
// thousand of them push the analytics host's leaf, and the sessions it resumes, out of the cache.
TEST(StartProxy, PassedThroughTunnelsLeaveTheInterceptedHostsLeafInPlace) {
  TempDir config;
  Headless proxy({"--config-dir", config.path().string(), "--safe-mode", "on"});
  const auto port = proxy.started()["port"].get<std::string>();
  ASSERT_TRUE(proxy.line_where(
      [](const std::string& l) { return l.find("safe-mode-reply") != std::string::npos; }));
  auto r = run_command("python3 " ORVALIS_TEST_DIR "/support/leaf_resumption.py " + port + " " +
                       (config.path() / "ca" / "cert.pem").string() + " 1000 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "resumed\n");
  stop(proxy, static_cast<std::uint16_t>(std::stoi(port)));
}

TEST(StartProxy, RunsAsItselfWithNamedWorkersAndTheCallersEnvironment) {
  // No restart of the process image: its name stays, nothing is added to the environment that
  // the shell's children (web views, the sidecar) would inherit.
  TempDir config;
  Headless proxy({"--config-dir", config.path().string()},
                 std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + config.path().string()});
  ASSERT_EQ(proxy.started(), nlohmann::json({{"port", "7777"}}));
  EXPECT_EQ(proxy.environment("GLIBC_TUNABLES"), std::nullopt);
  EXPECT_EQ(proxy.environment("ORVALIS_ALLOCATOR_SET"), std::nullopt);
  const auto threads = proxy.thread_names();
  ASSERT_FALSE(threads.empty());
  // Only the process's own thread goes by "main"; the workers carry their own names.
  EXPECT_EQ(threads[0], "main");
  std::multiset<std::string> names(threads.begin(), threads.end());
  EXPECT_EQ(names.count("main"), 1u);
  EXPECT_GE(names.count("runtime-1") + names.count("runtime-2"), 2u);
  stop(proxy, 7777);
}

TEST(StartProxy, ACaThatCannotBeUsedRejectsTheCommandAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> key, cert;  // nothing: the file is missing; "": the good one
    std::string message;
  } cases[] = {
      {"garbage key", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "",
       "key.pem holds no private key in PEM form"},
      {"empty key", std::string("\n"), "", "key.pem holds no private key in PEM form"},
      {"no certificate", "", "no certificate here", "cert.pem holds no certificate in PEM form"},
      {"missing key", std::nullopt, "", "key.pem is missing"},
      {"missing certificate", "", std::nullopt, "cert.pem is missing"},
      {"key and certificate do not match", "", "other", "key.pem and cert.pem do not make a CA"},
  };
  const auto good = orvalis::proxy::generate_ca_material();
  const auto other = orvalis::proxy::generate_ca_material();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir config;
    const auto ca = config.path() / "ca";
    std::filesystem::create_directories(ca);
    if (c.key) write_file(ca / "key.pem", c.key->empty() ? good.key_pem : *c.key);
    if (c.cert)
      write_file(ca / "cert.pem", *c.cert == "other" ? other.cert_pem
                                  : c.cert->empty()  ? good.cert_pem
                                                     : *c.cert);
    auto files = [&] {
      std::vector<std::string> out;
      for (const char* f : {"key.pem", "cert.pem"})
        out.push_back(std::filesystem::exists(ca / f) ? read_file(ca / f) : "(missing)");
      return out;
    };
    const auto before = files();
    Headless proxy({"--config-dir", config.path().string()});
    auto status = proxy.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << "rejected, not aborted";
    const auto err = proxy.stderr_text();
    EXPECT_NE(err.find("start_proxy rejected: The proxy's CA in " + ca.string() +
                       " cannot be used: " + c.message),
              std::string::npos)
        << err;
    EXPECT_EQ(files(), before) << "the user's files are left alone";
  }
}

}  // namespace
