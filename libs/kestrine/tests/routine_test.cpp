// The per-request routine: its pure rules as tables, and its answers as a client sees them.
#include "support/harness.hpp"

#include <kestrine/server.hpp>

#include "routine.hpp"
#include "tunnel_stream.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

kestrine::HeaderMap headers(std::vector<std::pair<std::string, std::string>> fields) {
  kestrine::HeaderMap h;
  for (auto& [k, v] : fields) h.append(k, v);
  return h;
}

TEST(UpgradeTokens, MatchWholeTokensIgnoringCaseAcrossValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool upgrade;
  };
  const std::vector<Case> cases = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"connection", "upgrade"}, {"upgrade", "WebSocket"}}, true},
      {{{"Connection", " \tUpgrade\r\n ,x"}, {"Upgrade", "h2c, websocket"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "Upgraded"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "Upgrade"}, {"Upgrade", "websockets"}}, false},
      {{{"Connection", "Upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "keep-alive Upgrade"}, {"Upgrade", "websocket"}}, false},
  };
  for (const auto& c : cases) {
    auto h = headers(c.fields);
    EXPECT_EQ(kestrine::detail::is_websocket_upgrade(h), c.upgrade) << c.fields.front().second;
  }
}

TEST(UpgradeUri, SchemeBecomesWsOrWssAndTargetsWithoutAuthorityFail) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://host:8080/chat?x=1", "ws://host:8080/chat?x=1"},
      {"HTTP://host/chat", "ws://host/chat"},
      {"https://host/chat", "wss://host/chat"},
      {"ftp://host/chat", "wss://host/chat"},
      {"http://host", "ws://host/"},
      {"http://host:8080?x=1", "ws://host:8080/?x=1"},
      {"/chat", std::nullopt},
      {"host:80", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& [target, expected] : cases)
    EXPECT_EQ(kestrine::detail::websocket_uri(target), expected) << target;
}

TEST(UpgradeAcceptKey, FollowsTheWebsocketHandshake) {
  EXPECT_EQ(kestrine::detail::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ConnectAuthority, NeedsHostAndOptionalPort) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"example.com:443", "example.com:443"},
      {"Example.COM:443", "Example.COM:443"},
      {"example.com", "example.com"},
      {"[::1]:8443", "[::1]:8443"},
      {"http://example.com:80/x", "example.com:80"},
      {"/just/a/path", std::nullopt},
      {":443", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& [target, expected] : cases)
    EXPECT_EQ(kestrine::connect_authority(target), expected) << target;
}

TEST(InterceptedUri, TunnelSchemeAndAuthorityWithTheTargetsPathAndQuery) {
  struct Case {
    std::string scheme, authority, target;
    std::optional<std::string> uri;
  };
  const std::vector<Case> cases = {
      {"http", "host:80", "/a", "http://host:80/a"},
      {"https", "host:443", "/a?b=1", "https://host:443/a?b=1"},
      {"https", "host", "/a", "https://host/a"},
      {"https", "host:443", "http://other.example:81/p?q", "https://host:443/p?q"},
      {"https", "HoSt:443", "http://other.example", "https://HoSt:443/"},
      {"https", "host:443", "host:443", std::nullopt},
      {"https", "host:443", "*", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrine::detail::intercepted_request_uri(c.scheme, c.authority, c.target), c.uri)
        << c.target;
}

TEST(NormalizeRequest, DropsHostJoinsCookiesAndSpeaksHttp11) {
  kestrine::Request r;
  r.version = kestrine::HttpVersion::Http10;
  r.headers =
      headers({{"Host", "a"}, {"Cookie", "a=1"}, {"X", "y"}, {"cookie", "b=2"}, {"HOST", "b"}});
  kestrine::detail::normalize_request(r);
  EXPECT_EQ(r.version, kestrine::HttpVersion::Http11);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.fields()[0].name, "Cookie");
  EXPECT_EQ(r.headers.fields()[0].value, "a=1; b=2");
  EXPECT_EQ(r.headers.fields()[1].name, "X");

  kestrine::Request one;
  one.headers = headers({{"Cookie", "a=1;b=2"}});
  kestrine::detail::normalize_request(one);
  EXPECT_EQ(one.headers.get("cookie"), "a=1;b=2");
}

using Routine = test::OriginSuite;

std::string upgrade_request(const std::string& target, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
         extra + "\r\n";
}

TEST_F(Routine, MalformedConnectAndUpgradeRequestsGet400WithAnEmptyBody) {
  test::Proxy proxy(*rt);
  const std::vector<std::string> requests = {
      "CONNECT /no/authority HTTP/1.1\r\nHost: h\r\n\r\n",
      upgrade_request("http://h/chat",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 8\r\n"),
      upgrade_request("http://h/chat", "Sec-WebSocket-Version: 13\r\n"),
      upgrade_request("http://h/chat", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
      upgrade_request("/chat",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n"),
  };
  test::RawClient c(proxy.port());
  for (const auto& req : requests) {
    c.send(req);
    auto resp = c.read_response();
    EXPECT_EQ(test::status_of(resp), 400) << req;
    EXPECT_EQ(test::body_of(resp), "") << req;
  }
  // The same connection is still served after all of them.
  c.send("GET " + origin->url("/echo") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(test::status_of(c.read_response()), 200);
  EXPECT_EQ(proxy.hooks().responses, 1);
}

TEST_F(Routine, RespondAnswersConnectAndUpgradeWithoutTakingTheConnection) {
  auto hooks = std::make_shared<test::RecordingHooks>();
  hooks->on_request = [](kestrine::Request& r) -> std::optional<kestrine::RequestDecision> {
    if (r.method != "CONNECT" && !kestrine::detail::is_websocket_upgrade(r.headers))
      return std::nullopt;
    kestrine::Response resp;
    resp.status = 403;
    resp.body = kestrine::Body::from_string("no");
    return kestrine::Respond{std::move(resp)};
  };
  test::Proxy proxy(*rt, hooks);
  test::RawClient c(proxy.port());
  c.send("CONNECT 127.0.0.1:" + std::to_string(origin->port()) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r1 = c.read_response();
  EXPECT_EQ(test::status_of(r1), 403);
  EXPECT_EQ(test::body_of(r1), "no");
  c.send(upgrade_request("http://h/chat",
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n"));
  EXPECT_EQ(test::status_of(c.read_response()), 403);
  // Still plain HTTP on this connection.
  c.send("GET " + origin->url("/echo") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(test::status_of(c.read_response()), 200);
  EXPECT_EQ(hooks->interceptions, 0);
}

TEST_F(Routine, ConnectHandsTheConnectionOverWithTheBytesReadPastTheHead) {
  test::Proxy proxy(*rt);
  test::RawClient c(proxy.port());
  // The tunnel's first request travels in the same write as the CONNECT head.
  c.send("CONNECT 127.0.0.1:" + std::to_string(origin->port()) +
         " HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ok = c.read_response();
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::header_lines(ok).size(), 0u) << ok;
  auto tunneled = c.read_response();
  EXPECT_EQ(test::status_of(tunneled), 200);
  EXPECT_NE(test::body_of(tunneled).find("\"target\": \"/echo\""), std::string::npos) << tunneled;
  // Through the tunnel the origin answered itself; the hooks saw only the CONNECT.
  EXPECT_EQ(proxy.hooks().requests, 1);
  EXPECT_EQ(proxy.hooks().responses, 0);
}

TEST_F(Routine, UpgradeIsAnswered101WithTheAcceptKey) {
  test::Proxy proxy(*rt);
  test::RawClient c(proxy.port());
  c.send(upgrade_request(
      "http://127.0.0.1:1/chat",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"));
  auto resp = c.read_response();
  EXPECT_EQ(test::status_of(resp), 101);
  auto h = test::header_lines(resp);
  EXPECT_NE(std::find(h.begin(), h.end(),
                      std::pair<std::string, std::string>{"Sec-Websocket-Accept",
                                                          "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}),
            h.end())
      << resp;
  EXPECT_EQ(test::body_of(resp), "");
  EXPECT_EQ(proxy.hooks().responses, 0);
}

}  // namespace
