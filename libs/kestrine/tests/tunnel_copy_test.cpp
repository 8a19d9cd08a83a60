#include "tunnel_copy.hpp"
#include "rewind_stream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrine;
using namespace kestrine::detail;

namespace {

// Two connected loopback sockets.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

std::string read_to_end(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return out;
}

// A copy between byte streams, as a tunnel runs it: the client's end and the server's end.
// `read_ahead`: the client's bytes the tunnel read before the copy began.
struct TunnelOfStreams {
  explicit TunnelOfStreams(std::string read_ahead = "") : read_ahead(std::move(read_ahead)) {}
  std::string read_ahead;
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> near = socket_pair(io), far = socket_pair(io);
  std::pair<tcp::socket&, tcp::socket&> ends{near.first, far.second};
  RewindStream rewind{make_byte_stream(std::move(near.second)), read_ahead};
  std::unique_ptr<ByteStream> upstream = make_byte_stream(std::move(far.first));
  std::future<boost::system::error_code> done =
      asio::co_spawn(io, copy_bidirectional(rewind, *upstream), asio::use_future);
  std::thread worker{[this] { io.run(); }};
};

}  // namespace

// A tunnel's client end comes wrapped: in what the HTTP layer read past the CONNECT head, then
// in the first bytes the tunnel peeked. Once both are given back, it is its socket again, and
// the copy can move bytes between the sockets themselves.
TEST(TunnelCopy, AWrappedStreamIsItsSocketOnceNothingReadAheadIsLeft) {
  asio::io_context io;
  auto [client, client_side] = socket_pair(io);
  auto adapter = make_byte_stream(std::move(client_side));
  tcp::socket* const socket = adapter->plain_socket();
  ASSERT_NE(socket, nullptr);
  RewindStream outer(std::make_unique<RewindStream>(std::move(adapter), ""), "GE");
  EXPECT_EQ(detail::socket_below(outer), socket);
  EXPECT_TRUE(detail::read_ahead_left(outer));  // "GE" is still to be read
  char two[2];
  boost::system::error_code ec;
  EXPECT_EQ(outer.try_read_some(asio::buffer(two), ec), 2u);
  EXPECT_FALSE(detail::read_ahead_left(outer));
}

TEST(TunnelCopy, HalfCloseTravelsAndTheOtherDirectionGoesOn) {
  asio::io_context io;
  auto [client, client_side] = socket_pair(io);
  auto [server_side, server] = socket_pair(io);
  RewindStream rewind(make_byte_stream(std::move(client_side)), "pre");
  auto done = asio::co_spawn(io, copy_bidirectional(rewind, server_side), asio::use_future);
  std::thread worker([&] { io.run(); });

  asio::write(client, asio::buffer(std::string_view("-fix")));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(server), "pre-fix");  // the prefix first, then the end of the stream

  std::string big(3 * tunnel_copy_buffer + 17, 'x');
  asio::write(server, asio::buffer(big));
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(client), big);
  EXPECT_FALSE(done.get());
  worker.join();
}

TEST(TunnelCopy, AFailedDirectionEndsTheWholeCopy) {
  asio::io_context io;
  auto [client, client_side] = socket_pair(io);
  auto [server_side, server] = socket_pair(io);
  auto done = asio::co_spawn(io, copy_bidirectional(client_side, server_side), asio::use_future);
  std::thread worker([&] { io.run(); });
  // A reset, not an orderly end: the copy fails instead of waiting for the other side.
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  EXPECT_TRUE(done.get());
  worker.join();
}

// Writing on into a client that has gone ends the copy with a failure. The test process, unlike
// the program, does not ignore SIGPIPE: a write that raised it would end the process.
TEST(TunnelCopy, AClientThatGoesAwayMidStreamEndsTheCopyNotTheProcess) {
  TunnelOfStreams t;
  tcp::socket& client = t.ends.first;
  tcp::socket& server = t.ends.second;
  std::thread writer([&server] {
    const std::string chunk(1 << 16, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 4096 && !ec; ++i) asio::write(server, asio::buffer(chunk), ec);
  });
  std::string some(1 << 16, '\0');
  asio::read(client, asio::buffer(some));
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  EXPECT_TRUE(t.done.get());
  t.upstream->close();  // the writer's next send fails instead of waiting for room
  writer.join();
  t.worker.join();
}

// A reader that lets the socket buffers fill makes writes stop half way: what was not taken at
// once still goes out, in order, before the next read.
TEST(TunnelCopy, AReaderThatFallsBehindGetsEveryByteInOrder) {
  TunnelOfStreams t;
  tcp::socket& client = t.ends.first;
  tcp::socket& server = t.ends.second;

  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7919 + i / 8191) & 0xff);
  std::thread writer([&] {
    asio::write(server, asio::buffer(data));
    server.shutdown(tcp::socket::shutdown_send);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the buffers fill meanwhile
  const std::string got = read_to_end(client);
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(server), "");
  EXPECT_FALSE(t.done.get());
  t.worker.join();
}

// Bytes read ahead go out with more to follow, like every write of the copy; when the client
// says nothing more, they must leave at once and not after the kernel's 200 ms.
TEST(TunnelCopy, BytesReadAheadLeaveAtOnceWhenTheClientSaysNothingMore) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    const std::string first = "first " + std::to_string(round);
    TunnelOfStreams t(first);
    tcp::socket& client = t.ends.first;
    tcp::socket& server = t.ends.second;
    client.set_option(tcp::no_delay(false));
    std::string got(first.size(), '\0');
    asio::read(server, asio::buffer(got));
    EXPECT_EQ(got, first);
    client.shutdown(tcp::socket::shutdown_send);
    server.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(server), "");
    EXPECT_EQ(read_to_end(client), "");
    EXPECT_FALSE(t.done.get());
    t.worker.join();
  }
  // Held back, the twenty would take four seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Writes tell TCP that more follows; when the source pauses, what was written must leave at
// once. Otherwise the kernel holds each small message for 200 ms, and a conversation (a TLS
// handshake passed through) crawls: 100 held messages would take 20 s.
TEST(TunnelCopy, AMessageLeavesWhenItsSenderPauses) {
  TunnelOfStreams t;
  tcp::socket& client = t.ends.first;
  tcp::socket& server = t.ends.second;

  // Nagle on at both ends, as on the proxy's accepted sockets: nothing else pushes for the copy.
  client.set_option(tcp::no_delay(false));
  server.set_option(tcp::no_delay(false));
  const auto answer = [](tcp::socket& s, std::size_t n) {
    // A stalled message would never come: the wait is bounded so the test fails instead.
    pollfd p{s.native_handle(), POLLIN, 0};
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n && ::poll(&p, 1, 5000) == 1) {
      boost::system::error_code ec;
      have += s.read_some(asio::buffer(got.data() + have, n - have), ec);
      if (ec) break;
    }
    return got.substr(0, have);
  };
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 50; ++round) {
    const std::string ask = "ask " + std::to_string(round),
                      reply = "reply " + std::to_string(round);
    asio::write(client, asio::buffer(ask));
    ASSERT_EQ(answer(server, ask.size()), ask);
    asio::write(server, asio::buffer(reply));
    ASSERT_EQ(answer(client, reply.size()), reply);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  client.shutdown(tcp::socket::shutdown_send);
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(client), "");
  EXPECT_EQ(read_to_end(server), "");
  EXPECT_FALSE(t.done.get());
  t.worker.join();
}
