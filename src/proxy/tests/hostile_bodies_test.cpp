// Bodies shaped to cost the proxy memory, through the real listener: stacks of content codings
// on requests and responses, and a declared length far beyond what is sent. Memory is read from
// /proc with wide margins.
#include "support/echo_origin.hpp"
#include "support/proxy_stack.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <thread>

using namespace orvalis::test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string status(const CommandOutput& r) { return r.out.substr(0, r.out.find('\n')); }
nlohmann::json echoed(const CommandOutput& r) {
  return nlohmann::json::parse(r.out.substr(r.out.find('\n') + 1));
}

// "gzip, gzip, ..." `n` times.
std::string coding_chain(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",gzip" : "gzip";
  return out;
}

// Answers every request on its own connection with a fixed response.
class FixedOrigin {
 public:
  explicit FixedOrigin(std::string response)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), response_(std::move(response)) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        asio::write(s, asio::buffer(response_), ec);
      }
    });
  }
  ~FixedOrigin() {
    stop_ = true;
    asio::ip::tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostileBodies : public ::testing::Test {
 protected:
  void SetUp() override { recording_app_handle()->clear(); }
  std::filesystem::path file_with(const std::string& name, const std::string& bytes) {
    auto p = scratch_.path() / name;
    write_file(p, bytes);
    return p;
  }
  TempDir scratch_;
};

TEST_F(HostileBodies, StackedCodingsAreUndoneUpToEightAndLongerChainsCostNothing) {
  EchoOrigin origin;
  ProxyStack proxy;
  // Eight real layers are undone as one is.
  auto packed = run_command(
      "python3 -c \"import gzip,sys; d=b'hello'\nfor _ in range(8): d=gzip.compress(d)\n"
      "sys.stdout.buffer.write(d)\" > " +
      (scratch_.path() / "eight.gz").string());
  ASSERT_EQ(packed.exit_code, 0);
  auto r = curl(proxy.proxy_url(), origin.url("/eight"),
                "-H 'Content-Type: text/plain' -H 'Content-Encoding: " + coding_chain(8) +
                    "' --data-binary @" + (scratch_.path() / "eight.gz").string());
  ASSERT_EQ(status(r), "200") << r.out;
  EXPECT_EQ(echoed(r)["body"], "hello");

  // Past that the chain is an unsupported coding: the request goes on as it came. A chain of
  // 60,000 (300 kB of header, more than the echo origin takes) once built as many decoders.
  FixedOrigin accepting("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  for (int n : {9, 60000}) {
    SCOPED_TRACE(n);
    auto header = file_with("h" + std::to_string(n), "Content-Encoding: " + coding_chain(n) + "\n");
    reset_peak_rss();
    const long before = status_kib("VmRSS");
    r = curl(
        proxy.proxy_url(), n < 100 ? origin.url("/many") : accepting.url("/many"),
        "-H 'Content-Type: text/plain' -H @" + header.string() + " --data-binary notcompressed");
    const long peak = status_kib("VmHWM") - before;
    ASSERT_EQ(status(r), "200") << r.out;
    if (n < 100) {
      EXPECT_EQ(echoed(r)["body"], "notcompressed");
    }
    auto hits = recorded_hits();
    ASSERT_FALSE(hits.empty());
    EXPECT_NE(hits.back().find("\"body\":\"bm90Y29tcHJlc3NlZA==\""), std::string::npos);
    EXPECT_LT(peak, 64 * 1024) << "peak growth " << peak << " KiB";
    std::printf("request with %d codings: peak +%ld KiB\n", n, peak);
  }

  // A response with such a chain is answered 502, as an unsupported coding is.
  for (int n : {9, 60000}) {
    SCOPED_TRACE(n);
    FixedOrigin chained("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: " +
                        coding_chain(n) + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    reset_peak_rss();
    const long before = status_kib("VmRSS");
    r = curl(proxy.proxy_url(), chained.url("/r"));
    const long peak = status_kib("VmHWM") - before;
    EXPECT_EQ(status(r), "502") << r.out;
    EXPECT_LT(peak, 64 * 1024) << "peak growth " << peak << " KiB";
    std::printf("response with %d codings: peak +%ld KiB\n", n, peak);
  }
}

TEST_F(HostileBodies, ADeclaredLengthReservesNothing) {
  EchoOrigin origin;
  ProxyStack proxy;
  const long before = status_kib("VmPeak");
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), proxy.port()});
  const std::string head = "POST " + origin.url("/big") +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 20000000000\r\n\r\n0123456789";
  asio::write(s, asio::buffer(head));
  // The body's reader has long taken the head and the first bytes by then.
  std::this_thread::sleep_for(1500ms);
  const long grown = status_kib("VmPeak") - before;
  EXPECT_LT(grown, 1024 * 1024) << "address space grew by " << grown << " KiB";
  std::printf("declared 20 GB: address space +%ld KiB\n", grown);
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
  // Others are served all the while.
  EXPECT_EQ(status(curl(proxy.proxy_url(), origin.url("/other"))), "200");
}

}  // namespace
