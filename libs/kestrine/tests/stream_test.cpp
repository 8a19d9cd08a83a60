// The byte stream seam: prefixes come back first, and TLS and websockets run over the box.
#include "support/harness.hpp"

#include "stream.hpp"
#include "upgrade.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using kestrine::detail::ByteStream;

namespace {

// Two connected loopback sockets, each boxed.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> pair_of_streams(
    asio::io_context& io) {
  // Port 0 lets the kernel pick a free loopback port. The synchronous connect completes against
  // the listen backlog before accept is called, so no runtime threads are involved.
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io), server(io);
  client.connect(a.local_endpoint());
  a.accept(server);
  // Each socket is boxed behind the ByteStream interface.
  return {kestrine::detail::make_byte_stream(std::move(client)),
          kestrine::detail::make_byte_stream(std::move(server))};
}

TEST(PrefixedStream, GivesBackThePrefixWithoutTouchingTheInnerStreamUntilItIsGone) {
  test::Runtime rt(2);
  auto [a, b] = pair_of_streams(rt.io());
  // The cast reaches the socket inside b's box, so "tail" is written past the box and arrives on
  // a's socket.
  asio::write(static_cast<kestrine::detail::StreamAdapter<tcp::socket>&>(*b).get(),
              asio::buffer("tail", 4));
  // a is wrapped with four bytes already buffered; reads must serve these before touching a.
  kestrine::detail::PrefixedStream s(std::move(a), "abcd");
  auto reads = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    char buf[2];
    // Two 2-byte reads drain the prefix exactly, giving "ab" and then "cd".
    for (int i = 0; i < 2; ++i) {
      auto n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      out.emplace_back(buf, n);
    }
    char big[16];
    // Only once the prefix is used up does a read reach the socket. It returns the 4 bytes "tail"
    // alone, never mixed with prefix bytes, even with a 16-byte buffer.
    auto n = co_await s.async_read_some(asio::buffer(big), asio::use_awaitable);
    out.emplace_back(big, n);
    co_return out;
  }());
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "cd", "tail"}));
}

TEST(PendingUpgrade, HandsTheStreamToItsWaiterOrNothing) {
  test::Runtime rt(2);
  auto [a, b] = pair_of_streams(rt.io());
  auto up = std::make_shared<kestrine::detail::PendingUpgrade>(rt.executor());
  // The waiter is spawned before complete, so the hand-over to a waiter that is already suspended
  // is what gets tested.
  auto waiting = asio::co_spawn(rt.io(), up->wait(), asio::use_future);
  ByteStream* raw = a.get();
  up->complete(std::move(a));
  up->complete(nullptr);  // only the first hand-over counts
  // waiting.get() yields the unique_ptr. Its raw pointer matching `raw` shows the same stream
  // object came through.
  EXPECT_EQ(waiting.get().get(), raw);

  auto failed = std::make_shared<kestrine::detail::PendingUpgrade>(rt.executor());
  // Completed with nullptr before anyone waits: wait returns nullptr at once instead of hanging.
  failed->complete(nullptr);
  EXPECT_EQ(rt.run(failed->wait()), nullptr);
}

TEST(ByteStream, CarriesTlsAndWebsocketsBothWays) {
  test::Runtime rt(2);
  // The client trusts only this CA and verifies the peer, so the handshake succeeds only if the
  // chain for stream.test crosses the boxes intact.
  auto pki = test::make_test_pki({"stream.test"});
  ssl::context server_ctx(ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(pki.leaf_pem));
  server_ctx.use_private_key(asio::buffer(pki.leaf_key_pem), ssl::context::pem);
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.add_certificate_authority(asio::buffer(pki.ca_pem));
  client_ctx.set_verify_mode(ssl::verify_peer);

  auto [a, b] = pair_of_streams(rt.io());
  // TLS over the boxes, boxed again, with a websocket on top: the shape of an intercepted
  // tunnel's upgraded stream.
  auto server_tls = kestrine::detail::make_byte_stream(ssl::stream<ByteStream&>(*b, server_ctx));
  // ssl::stream over ByteStream& only borrows the box, so a and b must outlive both TLS streams.
  auto client_tls = kestrine::detail::make_byte_stream(ssl::stream<ByteStream&>(*a, client_ctx));
  namespace ws = boost::beast::websocket;
  // Named, so the coroutine's captures outlive it.
  auto serve = [&]() -> asio::awaitable<std::string> {
    // TLS handshake, websocket accept, one read and one echo. This runs concurrently with the
    // client side on the two runtime threads.
    co_await server_tls->get().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    ws::stream<ByteStream&> w(*server_tls);
    co_await w.async_accept(asio::use_awaitable);
    boost::beast::flat_buffer buf;
    co_await w.async_read(buf, asio::use_awaitable);
    std::string got = boost::beast::buffers_to_string(buf.data());
    co_await w.async_write(asio::buffer("echo:" + got), asio::use_awaitable);
    co_return got;
  };
  // Spawned rather than run, so the server side progresses while rt.run drives the client
  // coroutine.
  auto server = asio::co_spawn(rt.io(), serve(), asio::use_future);
  auto reply = rt.run([&]() -> asio::awaitable<std::string> {
    co_await client_tls->get().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    ws::stream<ByteStream&> w(*client_tls);
    co_await w.async_handshake("stream.test", "/", asio::use_awaitable);
    co_await w.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
    boost::beast::flat_buffer buf;
    co_await w.async_read(buf, asio::use_awaitable);
    co_return boost::beast::buffers_to_string(buf.data());
  }());
  EXPECT_EQ(server.get(), "hello");
  EXPECT_EQ(reply, "echo:hello");
}

}  // namespace
