#include <kestrine/tunnel.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrine;

namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

std::array<unsigned char, 4> peek_of(std::string_view bytes) {
  std::array<unsigned char, 4> peek{};
  std::copy(bytes.begin(), bytes.end(), peek.begin());
  return peek;
}

// Replaces the resolver for one test.
struct ScopedResolver {
  explicit ScopedResolver(TunnelResolver r) { set_tunnel_resolver(std::move(r)); }
  ~ScopedResolver() { set_tunnel_resolver(nullptr); }
};

}  // namespace

TEST(TunnelStartTest, OnlyAFullGetOrATlsRecordStartIsServed) {
  struct Case {
    std::string bytes;
    TunnelStart start;
  };
  const Case cases[] = {
      {"GET ", TunnelStart::PlainHttp},
      {"GE", TunnelStart::PassThrough},
      {"GET", TunnelStart::PassThrough},
      {"get ", TunnelStart::PassThrough},
      {"POST", TunnelStart::PassThrough},
      {"PRI ", TunnelStart::PassThrough},
      {"", TunnelStart::PassThrough},
      {std::string("\x16\x03\x01\x02", 4), TunnelStart::Tls},
      {std::string("\x16\x03", 2), TunnelStart::Tls},
      {std::string("\x16", 1), TunnelStart::PassThrough},
      {std::string("\x16\x02\x01\x00", 4), TunnelStart::PassThrough},
      {std::string("\x17\x03\x03\x00", 4), TunnelStart::PassThrough},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(classify_tunnel_start(peek_of(c.bytes)), c.start);
  }
}

TEST(TunnelTargetTest, TakesHostAndPortAsSent) {
  struct Case {
    const char* authority;
    std::optional<std::pair<std::string, std::string>> target;
  };
  const Case cases[] = {
      {"example.test:443", {{"example.test", "443"}}},
      {"Example.TEST:8443", {{"Example.TEST", "8443"}}},
      {"127.0.0.1:80", {{"127.0.0.1", "80"}}},
      {"[::1]:443", {{"::1", "443"}}},
      {"user@example.test:443", {{"user@example.test", "443"}}},  // fails to resolve, as sent
      {"example.test", std::nullopt},
      {"[::1]", std::nullopt},
      {"example.test:", std::nullopt},
      {"example.test:https", std::nullopt},
      {"example.test:65536", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    auto t = tunnel_target(c.authority);
    ASSERT_EQ(t.has_value(), c.target.has_value());
    if (t) {
      EXPECT_EQ(t->host, c.target->first);
      EXPECT_EQ(t->port, c.target->second);
    }
  }
}

TEST(TunnelTargetTest, TriesEachResolvedAddressInTurn) {
  asio::io_context io;
  tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::endpoint closed;
  {
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint();
  }
  std::vector<tcp::endpoint> answer{closed, open.local_endpoint()};
  std::string asked;
  ScopedResolver resolver([&](const TunnelTarget& t) -> asio::awaitable<std::vector<tcp::endpoint>> {
    asked = t.host + " " + t.port;
    co_return answer;
  });
  auto connected = [&](std::string authority) -> asio::awaitable<tcp::endpoint> {
    auto socket = co_await connect_tunnel_target(authority);
    co_return socket.remote_endpoint();
  };
  EXPECT_EQ(run(io, connected("origin.test:1234")), open.local_endpoint());
  EXPECT_EQ(asked, "origin.test 1234");

  answer = {closed};
  EXPECT_THROW(run(io, connected("origin.test:1234")), boost::system::system_error);
  answer = {};
  EXPECT_THROW(run(io, connected("nowhere.test:443")), boost::system::system_error);
  asked.clear();
  EXPECT_THROW(run(io, connected("origin.test")), boost::system::system_error);
  EXPECT_EQ(asked, "");  // no port: nothing to resolve
}

TEST(TunnelFirstRead, OneReadOfWhatIsThereWithinTheBound) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto first_read = [&](auto client_action, std::chrono::milliseconds bound) {
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client_action(client);
    return run(io, [&]() -> asio::awaitable<std::string> {
      std::array<unsigned char, 4> peek{};
      auto n = co_await read_first_bytes(server, peek, bound, [&] { server.close(); });
      co_return std::string(peek.begin(), peek.begin() + static_cast<long>(n));
    }());
  };
  const auto generous = std::chrono::milliseconds(60'000);
  EXPECT_EQ(first_read([](tcp::socket& c) { asio::write(c, asio::buffer(std::string_view("GE"))); },
                       generous),
            "GE");
  EXPECT_EQ(first_read([](tcp::socket& c) {
              asio::write(c, asio::buffer(std::string_view("GET /x HTTP/1.1\r\n")));
            }, generous),
            "GET ");
  EXPECT_EQ(first_read([](tcp::socket& c) { c.shutdown(tcp::socket::shutdown_send); }, generous),
            "");
  // A client that never speaks: the bound ends the wait.
  try {
    first_read([](tcp::socket&) {}, std::chrono::milliseconds(50));
    ADD_FAILURE() << "no timeout";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::timed_out);
  }
}
