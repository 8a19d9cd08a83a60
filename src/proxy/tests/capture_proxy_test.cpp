// The capture hooks through the real listener, with curl and raw sockets as clients.
#include "proxy/capture_handler.hpp"
#include "proxy/control.hpp"
#include "proxy/hit_record.hpp"

#include "support/echo_origin.hpp"
#include "support/proxy_stack.hpp"
#include "support/test_util.hpp"

#include <orvalis/settings.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <regex>

using namespace orvalis::test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string kCaHost(orvalis::settings::ca_host);

// The record with its clock readings checked for plausibility and then zeroed, so the rest can
// be compared byte for byte.
std::string without_clock(const std::string& record) {
  static const std::regex id(R"("requestId":(\d+))"), ts(R"("timeStamp":(\d+))");
  std::smatch m1, m2;
  EXPECT_TRUE(std::regex_search(record, m1, id)) << record;
  EXPECT_TRUE(std::regex_search(record, m2, ts)) << record;
  if (!m1.empty() && !m2.empty()) {
    std::uint64_t request_id = std::stoull(m1[1]), stamp = std::stoull(m2[1]);
    std::uint64_t now = orvalis::proxy::unix_time_millis();
    EXPECT_LE(request_id, stamp / 1000);
    EXPECT_LE(stamp, now);
    EXPECT_GT(stamp + 60'000, now);
  }
  std::string out = std::regex_replace(record, id, "\"requestId\":0");
  return std::regex_replace(out, ts, "\"timeStamp\":0");
}

std::string record(const std::string& body, std::size_t length, const std::string& type,
                   const std::string& method, const std::string& url) {
  return "{\"request\":{\"body\":" + nlohmann::json(body).dump() +
         ",\"body_length\":" + std::to_string(length) + ",\"content_type\":" +
         nlohmann::json(type).dump() + ",\"headers\":[],\"method\":\"" + method +
         "\",\"url\":" + nlohmann::json(url).dump() +
         "},\"requestId\":0,\"response\":{\"headers\":[],\"status\":200},\"timeStamp\":0}";
}

std::string status(const CommandOutput& r) { return r.out.substr(0, r.out.find('\n')); }
// curl's argument that sends this run's control key, as the application's window does.
std::string key_header() { return "-H 'X-Orvalis-Control: " + orvalis::proxy::control_key() + "'"; }
std::string body(const CommandOutput& r) {
  auto nl = r.out.find('\n');
  return nl == std::string::npos ? "" : r.out.substr(nl + 1);
}

// What the origin saw, from its echo.
nlohmann::json echoed(const CommandOutput& r) { return nlohmann::json::parse(body(r)); }
std::optional<std::string> echoed_header(const nlohmann::json& echo, std::string_view name) {
  for (const auto& h : echo["headers"])
    if (kestrine::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return std::nullopt;
}

class CaptureProxy : public ::testing::Test {
 protected:
  void SetUp() override { recording_app_handle()->clear(); }
  std::filesystem::path file_with(const std::string& bytes) {
    auto p = scratch_.path() / ("body" + std::to_string(files_++));
    write_file(p, bytes);
    return p;
  }
  TempDir scratch_;
  int files_ = 0;
};

TEST_F(CaptureProxy, RecordsEveryKindOfRequestAndForwardsIt) {
  EchoOrigin origin;
  ProxyStack proxy;
  const std::string url = origin.url("/p?q=1");
  struct Case {
    const char* name;
    std::string args;
    std::string forwarded_body;  // what the origin must receive
    std::string expected;
  } cases[] = {
      {"GET with a body records no body", "-X GET -H 'Content-Type: text/plain' --data-binary abc",
       "abc", record("", 3, "text/plain", "GET", url)},
      {"form data in base64", "-d 'a=1&b=2'", "a=1&b=2",
       record("YT0xJmI9Mg==", 7, "application/x-www-form-urlencoded", "POST", url)},
      {"JSON as text", "-H 'Content-Type: application/json; charset=utf-8' --data-binary '{\"k\":\"v\"}'",
       "{\"k\":\"v\"}", record("{\"k\":\"v\"}", 9, "application/json; charset=utf-8", "POST", url)},
      {"capitalised type is not text", "-H 'Content-Type: Text/plain' --data-binary hello", "hello",
       record("aGVsbG8=", 5, "Text/plain", "POST", url)},
      {"no type, empty body", "-X POST -H 'Content-Type:'", "", record("", 0, "", "POST", url)},
      {"no type, three bytes", "-H 'Content-Type:' --data-binary abc", "abc",
       record("YWJj", 3, "", "POST", url)},
      {"no type, sniffed text that is not UTF-8",
       "-H 'Content-Type:' --data-binary @" + file_with("\xff\xfe" "ab\tc").string(),
       "\xff\xfe" "ab\tc", record("Invalid UTF-8 sequence in text data", 6, "", "POST", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_app_handle()->clear();
    auto r = curl(proxy.proxy_url(), url, c.args);
    ASSERT_EQ(status(r), "200") << r.out;
    auto echo = echoed(r);
    EXPECT_EQ(echo["target"], "/p?q=1");
    if (c.forwarded_body.find('\xff') == std::string::npos) {
      EXPECT_EQ(echo["body"], c.forwarded_body);
    }
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), c.expected);
  }
}

TEST_F(CaptureProxy, OriginFormRequestsRecordPathAndQueryOnly) {
  ProxyStack proxy;
  auto r = curl("", proxy.proxy_url() + "/collect?v=1");
  EXPECT_EQ(status(r), "502");  // nowhere to forward it
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", "/collect?v=1"));
}

TEST_F(CaptureProxy, GzipBodiesAreForwardedAndRecordedDecoded) {
  EchoOrigin origin;
  ProxyStack proxy;
  const std::string plain = "{\"event\":\"purchase\",\"value\":42}";
  auto gz = run_command("printf '%s' '" + plain + "' | gzip -c > " + (scratch_.path() / "b.gz").string());
  ASSERT_EQ(gz.exit_code, 0);
  auto r = curl(proxy.proxy_url(), origin.url("/g"),
                "-H 'Content-Type: application/json' -H 'Content-Encoding: gzip' --data-binary @" +
                    (scratch_.path() / "b.gz").string());
  ASSERT_EQ(status(r), "200") << r.out;
  auto echo = echoed(r);
  EXPECT_EQ(echo["body"], plain);
  EXPECT_FALSE(echoed_header(echo, "Content-Encoding"));
  EXPECT_EQ(echoed_header(echo, "Content-Length"), std::to_string(plain.size()));
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]),
            record(plain, plain.size(), "application/json", "POST", origin.url("/g")));
}

TEST_F(CaptureProxy, GzipWithContentLengthZeroKeepsItsCodingAndDecodesNothing) {
  EchoOrigin origin;
  ProxyStack proxy;
  auto r = curl(proxy.proxy_url(), origin.url("/z"),
                "-H 'Content-Type: text/plain' -H 'Content-Encoding: gzip' -d ''");
  ASSERT_EQ(status(r), "200") << r.out;
  auto echo = echoed(r);
  EXPECT_EQ(echoed_header(echo, "Content-Encoding"), "gzip");
  EXPECT_EQ(echo["body"], "");
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]), record("", 0, "text/plain", "POST", origin.url("/z")));
}

TEST_F(CaptureProxy, BodiesThatCannotBeDecodedGoOnAsTheyCame) {
  EchoOrigin origin;
  ProxyStack proxy;
  struct Case {
    const char* name;
    std::string coding;
  } cases[] = {{"unsupported coding", "compress"}, {"corrupt gzip", "gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_app_handle()->clear();
    auto r = curl(proxy.proxy_url(), origin.url("/u"),
                  "-H 'Content-Type: text/plain' -H 'Content-Encoding: " + c.coding +
                      "' --data-binary notcompressed");
    ASSERT_EQ(status(r), "200") << r.out;
    auto echo = echoed(r);
    EXPECT_EQ(echo["body"], "notcompressed");
    EXPECT_EQ(echoed_header(echo, "Content-Encoding"), c.coding);
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]),
              record("bm90Y29tcHJlc3NlZA==", 13, "text/plain", "POST", origin.url("/u")));
  }
}

TEST_F(CaptureProxy, ServesTheCaPageOnlyForItsExactAddress) {
  ProxyStack proxy;
  auto page = curl(proxy.proxy_url(), "http://" + kCaHost + "/", "-D " + (scratch_.path() / "h").string());
  ASSERT_EQ(status(page), "200");
  EXPECT_EQ(body(page), orvalis::proxy::ca_page_text(test_ca().material.cert_pem));
  std::string head = read_file(scratch_.path() / "h");
  EXPECT_NE(head.find("attachment; filename=ca-orvalis.pem"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_TRUE(recorded_hits().empty());

  for (std::string near : {"http://" + kCaHost + "/index.html", "http://" + kCaHost + "/?x=1"}) {
    SCOPED_TRACE(near);
    recording_app_handle()->clear();
    EXPECT_EQ(status(curl(proxy.proxy_url(), near)), "502");
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", near));
  }
}

TEST_F(CaptureProxy, TheCaPageInsideAnInterceptedTunnelIsAnOrdinaryRequest) {
  ProxyStack proxy({.safe_mode = false});
  auto r = curl(proxy.proxy_url(), "https://" + kCaHost + "/",
                "--cacert " + test_ca().cert_file.string());
  EXPECT_EQ(status(r), "502") << r.out;
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", "https://" + kCaHost + ":443/"));
}

TEST_F(CaptureProxy, ControlPathsSwitchSafeModeAndAreNotRecorded) {
  ProxyStack proxy;
  const std::string base = proxy.proxy_url() + "/dta/" + orvalis::proxy::safe_mode_token();
  const std::string reply = "{\"cmd\":\"safe_mode\",\"status\":200,\"message\":\"success\"}";
  const auto head = scratch_.path() / "h";
  struct Step {
    const char* mode;
    bool expected;
  } steps[] = {{"off", false}, {"off", false}, {"on", true}, {"on", true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.mode);
    auto r = curl("", base + "/safe-mode/" + s.mode, "-D " + head.string() + " " + key_header());
    EXPECT_EQ(status(r), "200");
    EXPECT_EQ(body(r), reply);
    EXPECT_NE(read_file(head).find("application/json"), std::string::npos);
    EXPECT_EQ(proxy.safe_mode(), s.expected);
  }
  EXPECT_TRUE(recorded_hits().empty());
}

TEST_F(CaptureProxy, AControlRequestTheProxyRelaysOrTunnelsToItselfIsNeverObeyed) {
  // Even a client that has the key: what arrives through the proxy comes from loopback, but from
  // a socket of the proxy's own process.
  auto resolver = std::make_shared<kestrine::StaticResolver>();
  resolver->add("localhost", asio::ip::make_address("127.0.0.1"));
  ProxyStack proxy({.resolver = resolver});
  const std::string path = "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/off";
  const std::string port = std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::string url, args;
  } cases[] = {
      {"relayed", "http://127.0.0.1:" + port + path, ""},
      {"relayed by name", "http://localhost:" + port + path, ""},
      {"tunnelled", "http://127.0.0.1:" + port + path, "--proxytunnel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(proxy.proxy_url(), c.url, c.args + " " + key_header());
    EXPECT_EQ(status(r), "403") << r.out;
    EXPECT_TRUE(proxy.safe_mode());
  }
  // The same request straight to the port, as the application's window sends it, is obeyed.
  EXPECT_EQ(status(curl("", proxy.proxy_url() + path, key_header())), "200");
  EXPECT_FALSE(proxy.safe_mode());
}

TEST_F(CaptureProxy, NearMissesOfTheControlPathsAreOrdinaryRequests) {
  EchoOrigin origin;
  ProxyStack proxy;
  const std::string path = "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/off";
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    std::string recorded_url;
  } cases[] = {
      {"query string", "", proxy.proxy_url() + path + "?x=1", path + "?x=1"},
      {"wrong token", "", proxy.proxy_url() + "/dta/" + std::string(32, 'a') + "/safe-mode/off",
       "/dta/" + std::string(32, 'a') + "/safe-mode/off"},
      {"other mode", "", proxy.proxy_url() + "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/OFF",
       "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/OFF"},
      {"absolute form", proxy.proxy_url(), origin.url(path), origin.url(path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_app_handle()->clear();
    curl(c.proxy, c.url);
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", c.recorded_url));
    EXPECT_TRUE(proxy.safe_mode());
  }
}

// One batch of the decoder's reference fixtures: its protobuf bytes and its JSON text.
std::pair<std::string, std::string> reference_batch(const std::string& name) {
  auto r = run_command("/usr/bin/python3 " ORVALIS_SOURCE_DIR "/src/proxy/tests/fixtures/make_batches.py");
  EXPECT_EQ(r.exit_code, 0);
  auto unhex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  std::string_view all = r.out;
  while (!all.empty()) {
    std::string_view line = all.substr(0, all.find('\n'));
    all.remove_prefix(std::min(all.size(), line.size() + 1));
    auto tab1 = line.find('\t'), tab2 = line.rfind('\t');
    if (line.substr(0, tab1) == name)
      return {unhex(line.substr(tab1 + 1, tab2 - tab1 - 1)), unhex(line.substr(tab2 + 1))};
  }
  ADD_FAILURE() << "no reference batch " << name;
  return {};
}

TEST_F(CaptureProxy, FirebaseUploadsInAnInterceptedTunnelAreRecordedAsBatchJson) {
  const auto [batch, json] = reference_batch("every bundle field");
  ProxyStack proxy;  // safe mode on: the Firebase hosts are still intercepted
  auto r = curl(proxy.proxy_url(), "https://app-measurement.com/a",
                "--cacert " + test_ca().cert_file.string() +
                    " -H 'Content-Type: application/octet-stream' --data-binary @" +
                    file_with(batch).string());
  // No upstream is known to the test resolver; the hit is made before forwarding.
  EXPECT_EQ(status(r), "502") << r.out;
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);  // the CONNECT itself is no hit
  EXPECT_EQ(without_clock(hits[0]), record(json, batch.size(), "application/octet-stream", "POST",
                                           "https://app-measurement.com:443/a"));
}

// A raw client that sends a request head and part of its body, then waits.
class PartialUpload {
 public:
  PartialUpload(std::uint16_t proxy_port, const std::string& url) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), proxy_port});
    std::string head = "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 100\r\n\r\n0123456789";
    asio::write(socket_, asio::buffer(head));
  }
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

TEST_F(CaptureProxy, AStalledUploadHoldsUpNoOtherClient) {
  EchoOrigin origin;
  ProxyStack proxy;
  PartialUpload stalled(proxy.port(), origin.url("/slow"));
  // Another request and a tunnel decision go through meanwhile.
  EXPECT_EQ(status(curl(proxy.proxy_url(), origin.url("/fast"))), "200");
  auto tunnel = curl(proxy.proxy_url(), "https://app-measurement.com/x",
                     "--cacert " + test_ca().cert_file.string());
  EXPECT_EQ(status(tunnel), "502") << tunnel.out;
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NE(hits[0].find("/fast"), std::string::npos);
  EXPECT_NE(hits[1].find("https://app-measurement.com:443/x"), std::string::npos);
}

TEST_F(CaptureProxy, AClientResetMidBodyLeavesNoHit) {
  EchoOrigin origin;
  ProxyStack proxy;
  {
    PartialUpload broken(proxy.port(), origin.url("/broken"));
    broken.reset();
  }
  EXPECT_EQ(status(curl(proxy.proxy_url(), origin.url("/after"))), "200");
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].find("/after"), std::string::npos);
}

}  // namespace
