// Writing a message in several goes over a connection that keeps Nagle's algorithm on: its last
// piece leaves at once, not after the peer's delayed ACK.
#include "support/harness.hpp"

#include "http1_codec.hpp"
#include "stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Gives its text in pieces of `piece` bytes, its remaining length known.
class PiecesSource final : public kestrine::BodySource {
 public:
  PiecesSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  asio::awaitable<kestrine::BodyRead> read() override {
    if (at_ == text_.size()) co_return kestrine::BodyRead::end();
    std::size_t n = std::min(piece_, text_.size() - at_);
    at_ += n;
    co_return kestrine::BodyRead::chunk(std::string_view(text_).substr(at_ - n, n));
  }
  std::optional<std::uint64_t> exact_length() const override { return text_.size() - at_; }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

int unsent_bytes(tcp::socket& s) {
  int n = -1;
  ::ioctl(s.native_handle(), SIOCOUTQNSD, &n);
  return n;
}

TEST(Http1Write, LastPieceOfAMessageInSeveralWritesIsNotHeldBack) {
  struct Case {
    const char* name;
    kestrine::detail::Framing framing;
  };
  const Case cases[] = {{"length", kestrine::detail::Framing::Length},
                        {"chunked", kestrine::detail::Framing::Chunked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Runtime rt(1);
    tcp::acceptor a(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket receiver(rt.io()), sender(rt.io());
    receiver.connect(a.local_endpoint());
    a.accept(sender);
    sender.set_option(tcp::no_delay(false));
    // Small exchanges use up the receiver's quick ACKs: from then on it delays them, as a
    // client in the middle of a keep-alive connection does.
    char buf[256];
    for (int i = 0; i < 40; ++i) {
      asio::write(sender, asio::buffer(buf, 100));
      asio::read(receiver, asio::buffer(buf, 100));
    }

    auto stream = kestrine::detail::make_byte_stream(std::move(sender));
    kestrine::Body body(std::make_unique<PiecesSource>(std::string(60, 'b'), 20));
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    auto ec =
        rt.run(kestrine::detail::write_message(*stream, head, body, c.framing, /*length=*/60));
    ASSERT_FALSE(ec) << ec.message();
    tcp::socket& s = *stream->tcp_socket();
    EXPECT_EQ(unsent_bytes(s), 0);
    tcp::no_delay nd;
    s.get_option(nd);
    EXPECT_FALSE(nd.value()) << "Nagle's algorithm stays on";
  }
}

}  // namespace
