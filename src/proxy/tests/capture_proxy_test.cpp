// The capture hooks through the real listener, with curl and raw sockets as clients.
#include "proxy/ca_page.hpp"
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

using namespace orvalis::test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Exercises the capture proxy end to end: each test starts a ProxyStack in this process, usually
// with an EchoOrigin that reports what it received, sends requests through it with curl or raw
// sockets, and checks both what reached the origin and the hit records read back with
// recorded_hits. Records are compared as whole JSON strings: without_clock zeroes the request id
// and time stamp, and record builds the expected text with its keys in the same fixed order. The
// fixture clears recorded hits before each test, and looped cases clear them again so each case
// sees only its own hits.
const std::string kCaHost(orvalis::settings::ca_host);

// The record with its clock readings checked for plausibility and then zeroed, so the rest can
// be compared byte for byte.
std::string without_clock(const std::string& record) {
  // Static so the two patterns compile once; they match only unsigned digit runs, so a quoted or
  // negative value fails the search and is reported together with the record.
  static const std::regex id(R"("requestId":(\d+))"), ts(R"("timeStamp":(\d+))");
  std::smatch m1, m2;
  EXPECT_TRUE(std::regex_search(record, m1, id)) << record;
  EXPECT_TRUE(std::regex_search(record, m2, ts)) << record;
  // Plausibility needs both matches; a failed search has already been reported above.
  if (!m1.empty() && !m2.empty()) {
    std::uint64_t request_id = std::stoull(m1[1]), stamp = std::stoull(m2[1]);
    std::uint64_t now = orvalis::proxy::unix_time_millis();
    // The request id may be no larger than the stamp in whole seconds, and the stamp must lie
    // within the last minute: a stamp of 5000 ms allows ids up to 5.
    EXPECT_LE(request_id, stamp / 1000);
    EXPECT_LE(stamp, now);
    EXPECT_GT(stamp + 60'000, now);
  }
  // regex_replace changes every occurrence, so a record holding either key twice is zeroed
  // throughout.
  std::string out = std::regex_replace(record, id, "\"requestId\":0");
  return std::regex_replace(out, ts, "\"timeStamp\":0");
}

// Expected record text with keys in the order the hits must use: request fields alphabetically,
// then requestId, response and timeStamp, clock values already 0. Body, content type and url go
// through nlohmann::json so quotes and control bytes are escaped as JSON strings; headers are
// empty and status is 200 in every record built here.
std::string record(const std::string& body, std::size_t length, const std::string& type,
                   const std::string& method, const std::string& url,
                   const std::string& encoding = "text") {
  return "{\"request\":{\"body\":" + nlohmann::json(body).dump() + ",\"body_encoding\":\"" +
         encoding + "\",\"body_length\":" + std::to_string(length) +
         ",\"content_type\":" + nlohmann::json(type).dump() + ",\"headers\":[],\"method\":\"" +
         method + "\",\"url\":" + nlohmann::json(url).dump() +
         "},\"requestId\":0,\"response\":{\"headers\":[],\"status\":200},\"timeStamp\":0}";
}

// curl's output is read as a status code on its first line and the response body after it; with no
// newline the whole output is returned.
std::string status(const CommandOutput& r) { return r.out.substr(0, r.out.find('\n')); }
// curl's argument that sends this run's control key, as the application's window does.
std::string key_header() { return "-H 'X-Orvalis-Control: " + orvalis::proxy::control_key() + "'"; }
// Empty when there is no newline, so a failed curl gives an empty body and echoed then throws
// while parsing it.
std::string body(const CommandOutput& r) {
  auto nl = r.out.find('\n');
  return nl == std::string::npos ? "" : r.out.substr(nl + 1);
}

// What the origin saw, from its echo.
nlohmann::json echoed(const CommandOutput& r) { return nlohmann::json::parse(body(r)); }
// Names compare without regard to case; each echoed header is a [name, value] pair and the first
// match wins, nullopt when none matches.
std::optional<std::string> echoed_header(const nlohmann::json& echo, std::string_view name) {
  for (const auto& h : echo["headers"])
    if (kestrine::iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return std::nullopt;
}

// Each test starts with no recorded hits; file_with writes bytes to a fresh numbered file under
// the per-test scratch directory, so arbitrary bytes, NUL included, reach curl through @file or
// -T.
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

// Each case sends one request to the echo origin and checks the forwarded target and body and the
// single hit. Together they show the body rules: a GET forwards its body but records none, text
// types stay text, capitalised Text/plain and missing types become base64, and untyped bytes that
// look like text but are not UTF-8 record an error message as a text body.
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
       record("YT0xJmI9Mg==", 7, "application/x-www-form-urlencoded", "POST", url, "base64")},
      {"JSON as text",
       "-H 'Content-Type: application/json; charset=utf-8' --data-binary '{\"k\":\"v\"}'",
       "{\"k\":\"v\"}", record("{\"k\":\"v\"}", 9, "application/json; charset=utf-8", "POST", url)},
      {"capitalised type is not text", "-H 'Content-Type: Text/plain' --data-binary hello", "hello",
       record("aGVsbG8=", 5, "Text/plain", "POST", url, "base64")},
      {"no type, empty body", "-X POST -H 'Content-Type:'", "", record("", 0, "", "POST", url)},
      {"no type, three bytes", "-H 'Content-Type:' --data-binary abc", "abc",
       record("YWJj", 3, "", "POST", url, "base64")},
      {"no type, sniffed text that is not UTF-8",
       "-H 'Content-Type:' --data-binary @" + file_with("\xff\xfe"
                                                        "ab\tc")
                                                  .string(),
       "\xff\xfe"
       "ab\tc",
       record("Invalid UTF-8 sequence in text data", 6, "", "POST", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so hits[0] is this case's request.
    recording_app_handle()->clear();
    auto r = curl(proxy.proxy_url(), url, c.args);
    ASSERT_EQ(status(r), "200") << r.out;
    auto echo = echoed(r);
    EXPECT_EQ(echo["target"], "/p?q=1");
    // The 0xff case is left out of the echoed body comparison; its six bytes are still checked
    // through the recorded body_length of 6.
    if (c.forwarded_body.find('\xff') == std::string::npos) {
      EXPECT_EQ(echo["body"], c.forwarded_body);
    }
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), c.expected);
  }
}

// A request in origin form, a path sent straight to the proxy port, is still recorded with just
// its path and query as url, and then fails with 502.
TEST_F(CaptureProxy, OriginFormRequestsRecordPathAndQueryOnly) {
  ProxyStack proxy;
  auto r = curl("", proxy.proxy_url() + "/collect?v=1");
  EXPECT_EQ(status(r), "502");  // nowhere to forward it
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", "/collect?v=1"));
}

// Decoded gzip reaches the origin without Content-Encoding and with Content-Length set to the
// decoded size, here 31 bytes, and is recorded decoded.
TEST_F(CaptureProxy, GzipBodiesAreForwardedAndRecordedDecoded) {
  EchoOrigin origin;
  ProxyStack proxy;
  const std::string plain = "{\"event\":\"purchase\",\"value\":42}";
  // The plain text contains no single quote, so it can sit inside the shell's single quotes
  // unescaped.
  auto gz =
      run_command("printf '%s' '" + plain + "' | gzip -c > " + (scratch_.path() / "b.gz").string());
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

// An empty body labelled gzip is not decoded: the header reaches the origin unchanged and the
// record holds an empty text body.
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

// compress is not decoded and plain bytes labelled gzip fail to decode; either way the origin gets
// bytes and header as sent, and the record keeps the 13 raw bytes in base64 despite the text type.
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
              record("bm90Y29tcHJlc3NlZA==", 13, "text/plain", "POST", origin.url("/u"), "base64"));
  }
}

// Only the CA host with path exactly / is answered by the proxy itself, as an attachment with no
// Content-Type and without a hit; other paths on that host are ordinary requests.
TEST_F(CaptureProxy, ServesTheCaPageOnlyForItsExactAddress) {
  ProxyStack proxy;
  auto page =
      curl(proxy.proxy_url(), "http://" + kCaHost + "/", "-D " + (scratch_.path() / "h").string());
  ASSERT_EQ(status(page), "200");
  EXPECT_EQ(body(page), orvalis::proxy::ca_page_text(test_ca().material.cert_pem));
  // The headers come from curl's -D dump, since body(page) holds only the body.
  std::string head = read_file(scratch_.path() / "h");
  EXPECT_NE(head.find("attachment; filename=ca-orvalis.pem"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_TRUE(recorded_hits().empty());

  // Host names (and the scheme) compare without regard to case: a raw request keeps it.
  std::string upper = "HTTP://" + kCaHost + "/";
  // Upper-cases scheme and host alike; the request goes out over a raw socket so this form reaches
  // the proxy as written.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  asio::io_context io;
  asio::ip::tcp::socket raw(io);
  raw.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  asio::write(raw,
              asio::buffer("GET " + upper + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the proxy closes the connection after Connection: close; the final read returns 0
  // bytes with eof in ec, which ends the loop.
  for (std::array<char, 4096> buf; !ec;)
    answer.append(buf.data(), raw.read_some(asio::buffer(buf), ec));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("BEGIN CERTIFICATE"), std::string::npos) << answer;
  EXPECT_TRUE(recorded_hits().empty());

  // A different path or an added query on the CA host is forwarded like any request, recorded, and
  // fails with 502 as nothing answers upstream.
  for (std::string near : {"http://" + kCaHost + "/index.html", "http://" + kCaHost + "/?x=1"}) {
    SCOPED_TRACE(near);
    recording_app_handle()->clear();
    EXPECT_EQ(status(curl(proxy.proxy_url(), near)), "502");
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", near));
  }
}

// With safe_mode off the tunnel to the CA host is intercepted, and inside it the page is not
// served: the request is recorded with its :443 url and fails upstream with 502.
TEST_F(CaptureProxy, TheCaPageInsideAnInterceptedTunnelIsAnOrdinaryRequest) {
  ProxyStack proxy({.safe_mode = false});
  auto r = curl(proxy.proxy_url(), "https://" + kCaHost + "/",
                "--cacert " + test_ca().cert_file.string());
  EXPECT_EQ(status(r), "502") << r.out;
  auto hits = recorded_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", "https://" + kCaHost + ":443/"));
}

// Each step sends the control path straight to the proxy port with the key header; repeating a
// mode must give the same JSON reply and state, and no control request is ever recorded.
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
  // Maps localhost to loopback so the relayed-by-name case reaches the proxy's own port.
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
    // Refused with 403, and safe_mode stays at its initial on state.
    EXPECT_EQ(status(r), "403") << r.out;
    EXPECT_TRUE(proxy.safe_mode());
  }
  // The same request straight to the port, as the application's window sends it, is obeyed.
  EXPECT_EQ(status(curl("", proxy.proxy_url() + path, key_header())), "200");
  EXPECT_FALSE(proxy.safe_mode());
}

// Any difference from the exact control path, such as a query, a 32-character token other than
// this run's, an upper-case mode, or the path in absolute form through the proxy, makes an
// ordinary request: it is recorded with its url and safe_mode stays on. No control key is sent.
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
      {"other mode", "",
       proxy.proxy_url() + "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/OFF",
       "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/OFF"},
      {"absolute form", proxy.proxy_url(), origin.url(path), origin.url(path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_app_handle()->clear();
    // The reply is not checked; only the hit and the mode are.
    curl(c.proxy, c.url);
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(without_clock(hits[0]), record("", 0, "", "GET", c.recorded_url));
    EXPECT_TRUE(proxy.safe_mode());
  }
}

// One batch of the decoder's reference fixtures: its protobuf bytes and its JSON text.
std::pair<std::string, std::string> reference_batch(const std::string& name) {
  // Runs the fixture script on every call; each output line is a name, a tab, the hex of the
  // protobuf bytes, a tab, and the hex of the JSON text.
  auto r = run_command("/usr/bin/python3 " ORVALIS_SOURCE_DIR
                       "/src/proxy/tests/fixtures/make_batches.py");
  EXPECT_EQ(r.exit_code, 0);
  // Turns pairs of hex digits into bytes; a trailing odd digit is dropped and stoi throws on a
  // pair that is not hex.
  auto unhex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  std::string_view all = r.out;
  while (!all.empty()) {
    std::string_view line = all.substr(0, all.find('\n'));
    // min keeps remove_prefix in range on a last line that has no newline.
    all.remove_prefix(std::min(all.size(), line.size() + 1));
    auto tab1 = line.find('\t'), tab2 = line.rfind('\t');
    // The first line whose name matches wins.
    if (line.substr(0, tab1) == name)
      return {unhex(line.substr(tab1 + 1, tab2 - tab1 - 1)), unhex(line.substr(tab2 + 1))};
  }
  // Returns two empty strings after reporting, so the caller's record comparison fails as well.
  ADD_FAILURE() << "no reference batch " << name;
  return {};
}

// Uploads to the app-measurement host are intercepted even with safe_mode on; the protobuf body is
// recorded as the reference JSON with encoding batch and body_length equal to the raw protobuf
// size.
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
                                           "https://app-measurement.com:443/a", "batch"));
}

// A raw client that sends a request head and part of its body, then waits.
class PartialUpload {
 public:
  // Connects and writes a head announcing 100 bytes plus the first 10 of them, then returns with
  // the socket open; the other 90 never come.
  PartialUpload(std::uint16_t proxy_port, const std::string& url) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), proxy_port});
    std::string head = "POST " + url +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                       "Content-Length: 100\r\n\r\n0123456789";
    asio::write(socket_, asio::buffer(head));
  }
  // Zero linger makes close reset the connection instead of shutting it down in order, so the
  // proxy sees the body end with an error.
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// The stalled upload keeps its connection open for the whole test; the other request and the
// tunnel must still finish, and only their two hits appear, in that order, as the unfinished body
// leaves none.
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

// The client is reset and destroyed inside the scope; the proxy must then serve a new request, and
// only that one is recorded.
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

namespace {

// --- bounds under hostile input -------------------------------------------------------------

long status_kib(const std::string& field) {
  // Parses the number after the field name and colon; stol skips the padding and stops at the
  // unit. Returns -1 when the field is absent.
  std::string status = read_file("/proc/self/status");
  auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}
// Starts a new peak period for VmHWM.
void reset_peak() { write_file("/proc/self/clear_refs", "5"); }

// The request field as JSON text, so strings keep their quotes and an empty body compares as two
// quote marks.
std::string hit_field(const std::string& hit, const char* field) {
  return nlohmann::json::parse(hit)["request"][field].dump();
}

// With a keep limit of 1000 bytes, larger bodies still reach the origin whole, by length or
// chunked, and are recorded with an empty body but their full length; exactly 1000 bytes is kept.
// 5000 zero bytes gzip to under 1000 but decode past the limit, so they go on compressed and are
// recorded with the compressed size.
TEST_F(CaptureProxy, BodiesPastTheKeptLimitGoOnWithTheirOwnBytesAndAreRecordedWithoutThem) {
  EchoOrigin origin;
  ProxyStackOptions options;
  options.body_keep_limit = 1000;
  ProxyStack proxy(options);
  const std::string big(5000, 'x'), at_limit(1000, 'y');
  auto gz_path = scratch_.path() / "big.gz";
  ASSERT_EQ(run_command("head -c 5000 /dev/zero | gzip -c > " + gz_path.string()).exit_code, 0);
  const std::string gz = read_file(gz_path);
  // Ensures the decoding case is decided by the decoded size, not the compressed one.
  ASSERT_LT(gz.size(), 1000u);
  struct Case {
    const char* name;
    std::string args;
    std::string forwarded;  // what reaches the origin
    std::optional<std::string> coding;
    std::string expected;
  } cases[] = {
      {"with a length", "-H 'Content-Type: text/plain' --data-binary @" + file_with(big).string(),
       big, std::nullopt, record("", 5000, "text/plain", "POST", origin.url("/sink/a"))},
      {"chunked",
       "-H 'Transfer-Encoding: chunked' -H 'Content-Type: text/plain' --data-binary @" +
           file_with(big).string(),
       big, std::nullopt, record("", 5000, "text/plain", "POST", origin.url("/sink/a"))},
      {"decoding past the limit",
       "-H 'Content-Type: text/plain' -H 'Content-Encoding: gzip' --data-binary @" +
           gz_path.string(),
       gz, "gzip", record("", gz.size(), "text/plain", "POST", origin.url("/sink/a"))},
      {"at the limit",
       "-H 'Content-Type: text/plain' --data-binary @" + file_with(at_limit).string(), at_limit,
       std::nullopt, record(at_limit, 1000, "text/plain", "POST", origin.url("/sink/a"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_app_handle()->clear();
    // The echo path sees the bytes; the sink path only counts them.
    auto r = curl(proxy.proxy_url(), origin.url("/echo"), c.args);
    ASSERT_EQ(status(r), "200") << r.out;
    auto echo = echoed(r);
    // received counts bytes, which checks the gzip case too, whose body is not compared as text.
    EXPECT_EQ(echo["received"], c.forwarded.size());
    if (!c.coding) {
      EXPECT_EQ(echo["body"], c.forwarded);
    }
    EXPECT_EQ(echoed_header(echo, "Content-Encoding"), c.coding);
    // Second request of the case, so its hit is hits[1].
    r = curl(proxy.proxy_url(), origin.url("/sink/a"), c.args);
    ASSERT_EQ(status(r), "200") << r.out;
    auto hits = recorded_hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(without_clock(hits[1]), c.expected);
  }
}

// Runs `upload` (curl arguments) to the sink in the background while another client is served,
// and returns the proxy's peak resident memory in KiB over the upload.
long peak_kib_while_uploading(const ProxyStack& proxy, const EchoOrigin& origin,
                              const std::string& upload, std::uint64_t expect_received) {
  // Starts a fresh peak so the figure covers only this upload.
  reset_peak();
  std::thread big([&] {
    auto r = curl(proxy.proxy_url(), origin.url("/sink/big"), upload + " --max-time 240");
    EXPECT_EQ(status(r), "200") << r.out;
    if (status(r) == "200") {
      EXPECT_EQ(echoed(r)["received"], expect_received);
    }
  });
  // Gives the upload time to start, so the other client is served while it runs.
  std::this_thread::sleep_for(300ms);
  auto other = curl(proxy.proxy_url(), origin.url("/sink/other"));
  EXPECT_EQ(status(other), "200") << other.out;
  big.join();
  // The proxy runs in this process, so the /proc/self figures are its own: VmHWM is peak resident
  // memory, VmRSS current, both in KiB.
  long peak = status_kib("VmHWM");
  std::printf("proxy process peak: %ld MiB (now %ld MiB)\n", peak / 1024,
              status_kib("VmRSS") / 1024);
  return peak;
}

// A 1 GiB file, 1073741824 bytes, sent with -T must pass with the peak under 256 MiB, 262144 KiB,
// and be recorded with an empty body and its full length.
TEST_F(CaptureProxy, AGigabyteUploadPassesInBoundedMemory) {
  SKIP_MEMORY_FIGURES_UNDER_SANITIZERS();
  EchoOrigin origin;
  ProxyStack proxy;
  auto file = scratch_.path() / "gigabyte";
  { std::ofstream(file).close(); }
  std::filesystem::resize_file(file, std::uint64_t{1} << 30);  // sparse: no disk, no page cache
  long peak = peak_kib_while_uploading(
      proxy, origin, "-X POST -H 'Content-Type: application/octet-stream' -T " + file.string(),
      std::uint64_t{1} << 30);
  EXPECT_LT(peak, 256 * 1024);
  auto hits = recorded_hits();
  ASSERT_FALSE(hits.empty());
  // The last hit is taken as the upload's, as the other client finishes while the upload is still
  // running.
  const std::string& last = hits.back();
  EXPECT_EQ(hit_field(last, "body"), "\"\"");
  EXPECT_EQ(hit_field(last, "body_length"), std::to_string(std::uint64_t{1} << 30));
}

// 1 GiB of zeros gzips to under 2 MiB. The origin must receive exactly the compressed size, so the
// body is not decoded on the way, and the hit keeps an empty body with that compressed length.
TEST_F(CaptureProxy, ADecompressionBombPassesInBoundedMemory) {
  EchoOrigin origin;
  ProxyStack proxy;
  auto bomb = scratch_.path() / "bomb.gz";
  ASSERT_EQ(run_command("head -c 1073741824 /dev/zero | gzip -c > " + bomb.string()).exit_code, 0);
  const auto size = std::filesystem::file_size(bomb);
  ASSERT_LT(size, 2u << 20);
  long peak = peak_kib_while_uploading(
      proxy, origin,
      "-H 'Content-Type: text/plain' -H 'Content-Encoding: gzip' --data-binary @" + bomb.string(),
      size);
  EXPECT_LT(peak, 256 * 1024);
  auto hits = recorded_hits();
  ASSERT_FALSE(hits.empty());
  // Found by url rather than by position among the hits.
  auto it = std::find_if(hits.begin(), hits.end(), [](const std::string& h) {
    return h.find("/sink/big") != std::string::npos;
  });
  ASSERT_NE(it, hits.end());
  EXPECT_EQ(hit_field(*it, "body"), "\"\"");
  EXPECT_EQ(hit_field(*it, "body_length"), std::to_string(size));
}

// Empty bundles cost 2 bytes each and would decode to some 600 bytes of JSON each.
TEST_F(CaptureProxy, AHostileFirebaseBatchFallsBackToBase64InBoundedMemory) {
  // 400000 bundles make 800000 bytes; the record must fall back to base64 of the raw bytes, with
  // the peak still under 256 MiB.
  std::string batch;
  for (int i = 0; i < 400000; ++i) batch.append("\x0a\x00", 2);
  EchoOrigin origin;
  ProxyStack proxy;
  reset_peak();
  std::thread upload([&] {
    auto r = curl(proxy.proxy_url(), "https://app-measurement.com/a",
                  "--cacert " + test_ca().cert_file.string() +
                      " -H 'Content-Type: application/octet-stream' --data-binary @" +
                      file_with(batch).string());
    EXPECT_EQ(status(r), "502") << r.out;  // no upstream in the test resolver
  });
  auto other = curl(proxy.proxy_url(), origin.url("/sink/other"));
  EXPECT_EQ(status(other), "200") << other.out;
  upload.join();
  long peak = status_kib("VmHWM");
  std::printf("proxy process peak: %ld MiB\n", peak / 1024);
  EXPECT_LT(peak, 256 * 1024);
  auto hits = recorded_hits();
  // The other client's hit and the upload's, which is made before the failed forward.
  ASSERT_EQ(hits.size(), 2u);
  auto it = std::find_if(hits.begin(), hits.end(), [](const std::string& h) {
    return h.find("app-measurement.com:443/a") != std::string::npos;
  });
  ASSERT_NE(it, hits.end());
  std::string body = nlohmann::json::parse(*it)["request"]["body"];
  // Base64 of 800000 bytes is 4 * ((800000 + 2) / 3) = 1066668 characters, so the whole batch is
  // kept, none of it cut.
  EXPECT_EQ(body.size(), 4 * ((batch.size() + 2) / 3));
  EXPECT_EQ(body.substr(0, 8), "CgAKAAoA");
}

// A client that sends 3 of the 100 bytes it announced, and then nothing.
TEST_F(CaptureProxy, AStalledUploadIsAnsweredAfterTheIdleLimit) {
  EchoOrigin origin;
  ProxyStackOptions options;
  // Idle limit of 300 ms; each client below sends 3 of 100 announced bytes and stalls, one over
  // HTTP/1.1 and one over HTTP/2.
  options.body_idle_limit = 300ms;
  ProxyStack proxy(options);
  asio::io_context io;

  // HTTP/1.1
  asio::ip::tcp::socket h1(io);
  h1.connect({asio::ip::address_v4::loopback(), proxy.port()});
  asio::write(h1, asio::buffer("POST " + origin.url("/slow") +
                               " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));

  // HTTP/2 with prior knowledge: SETTINGS, then HEADERS (literal fields, no Huffman) and a
  // DATA frame of 3 bytes without END_STREAM.
  auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    // Frame header of 9 bytes: a 24-bit payload length, type, flags, then the stream id in
    // big-endian order.
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
    return f + payload;
  };
  auto field = [](const std::string& name, const std::string& value) {
    // Literal field without indexing; each length is a single byte with the Huffman bit clear, so
    // names and values must stay under 128 bytes.
    return std::string(1, '\0') + static_cast<char>(name.size()) + name +
           static_cast<char>(value.size()) + value;
  };
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  // Preface, empty SETTINGS (type 4), HEADERS (type 1) with END_HEADERS (flag 4) on stream 1, and
  // DATA (type 0) with no flags, leaving the stream open for 97 more bytes.
  std::string h2_bytes =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") +
      frame(1, 4, 1,
            field(":method", "POST") + field(":scheme", "http") + field(":authority", authority) +
                field(":path", "/slow2") + field("content-length", "100")) +
      frame(0, 0, 1, "abc");
  asio::ip::tcp::socket h2(io);
  h2.connect({asio::ip::address_v4::loopback(), proxy.port()});
  asio::write(h2, asio::buffer(h2_bytes));

  // Both answer well within the time a test may take; without a working limit neither would.
  auto read_for = [&](asio::ip::tcp::socket& s, auto done) {
    std::string got;
    // After 20 s the socket is closed, which ends a pending read with an error and so ends the
    // read loop.
    asio::steady_timer deadline(io, 20s);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) s.close();
    });
    std::function<void()> more;
    char buf[4096];
    more = [&] {
      // buf and got live on read_for's frame, which stays valid because io.run below returns only
      // when the loop has stopped.
      s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        got.append(buf, n);
        if (ec || done(got)) {
          deadline.cancel();
          return;
        }
        more();
      });
    };
    more();
    // restart is needed because an earlier run returned on running out of work and left the
    // context stopped.
    io.restart();
    io.run();
    return got;
  };
  std::string h1_reply =
      read_for(h1, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(h1_reply.substr(0, 12), "HTTP/1.1 408") << h1_reply;

  // The answer's HEADERS frame on stream 1 carries the status as a literal "408".
  auto h2_headers = [](const std::string& g) -> std::optional<std::string> {
    // Walks whole frames only; a partial frame stops the walk, and it is seen whole after a later
    // read.
    std::size_t at = 0;
    while (at + 9 <= g.size()) {
      std::size_t len =
          (std::uint8_t(g[at]) << 16) | (std::uint8_t(g[at + 1]) << 8) | std::uint8_t(g[at + 2]);
      if (at + 9 + len > g.size()) break;
      // Type HEADERS and the low byte of the stream id equal to 1; only that byte of the id is
      // compared.
      if (g[at + 3] == 1 && g[at + 8] == 1) return g.substr(at + 9, len);
      at += 9 + len;
    }
    return std::nullopt;
  };
  std::string h2_reply =
      read_for(h2, [&](const std::string& g) { return h2_headers(g).has_value(); });
  auto headers = h2_headers(h2_reply);
  ASSERT_TRUE(headers) << h2_reply.size() << " bytes, no HEADERS on stream 1";
  EXPECT_NE(headers->find("408"), std::string::npos);
  // Neither stalled body completes, so neither leaves a hit.
  EXPECT_TRUE(recorded_hits().empty());
}

}  // namespace
