#include "rewind_stream.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using kestrine::detail::make_byte_stream;
using kestrine::detail::RewindStream;

namespace {

struct Pair {
  asio::io_context io;
  Socket near{io};
  Socket far{io};
  Pair() { asio::local::connect_pair(near, far); }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
};

asio::awaitable<std::string> read_some(auto& stream, std::size_t room) {
  std::string buf(room, '\0');
  auto n = co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
  buf.resize(n);
  co_return buf;
}

}  // namespace

TEST(RewindStream, GivesBackThePrefixWithoutTouchingTheInnerStream) {
  Pair p;
  // The inner stream already has bytes waiting: reads that find prefix bytes must not take any.
  asio::write(p.far, asio::buffer(std::string_view("after")));
  RewindStream stream(make_byte_stream(std::move(p.near)), "PEEK");

  EXPECT_EQ(p.run(read_some(stream, 2)), "PE");
  EXPECT_EQ(stream.prefix_size(), 2u);
  EXPECT_EQ(p.run(read_some(stream, 64)), "EK");  // room left, still only the prefix
  EXPECT_EQ(stream.prefix_size(), 0u);
  EXPECT_EQ(p.run(read_some(stream, 64)), "after");
}

TEST(RewindStream, AnEmptyPrefixReadsTheInnerStreamAtOnce) {
  Pair p;
  asio::write(p.far, asio::buffer(std::string_view("data")));
  RewindStream stream(make_byte_stream(std::move(p.near)), "");
  EXPECT_EQ(p.run(read_some(stream, 64)), "data");
}

TEST(RewindStream, ComposedReadsSeeThePrefixThenTheRestInOrderAndWritesPassThrough) {
  Pair p;
  asio::write(p.far, asio::buffer(std::string_view("ET / HTTP/1.1\r\n")));
  RewindStream stream(make_byte_stream(std::move(p.near)), "G");
  auto got = p.run([&]() -> asio::awaitable<std::string> {
    std::string buf(16, '\0');
    co_await asio::async_read(stream, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(std::string_view("reply")),
                               asio::use_awaitable);
    co_return buf;
  }());
  EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
  std::array<char, 5> reply{};
  asio::read(p.far, asio::buffer(reply));
  EXPECT_EQ(std::string(reply.data(), reply.size()), "reply");
}

TEST(RewindStream, EndOfStreamComesOnlyAfterThePrefix) {
  Pair p;
  p.far.close();
  RewindStream stream(make_byte_stream(std::move(p.near)), "abc");
  EXPECT_EQ(p.run(read_some(stream, 8)), "abc");
  auto ec = p.run([&]() -> asio::awaitable<boost::system::error_code> {
    std::array<char, 8> buf{};
    boost::system::error_code ec;
    co_await stream.async_read_some(asio::buffer(buf),
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }());
  EXPECT_EQ(ec, asio::error::eof);
}
