/*
 * Gives the byte-stream layer its direct socket calls: single recv or send attempts that never
 * wait, with errno turned into Asio error codes, and two TCP socket-option nudges that flush
 * queued output or send a due acknowledgement. PrefixedStream serves its saved prefix bytes first
 * and then hands every read to the inner stream; writes, shutdown and close always go straight to
 * the inner stream. Beast's synchronous teardown only closes the stream.
 */
#include "stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestrine::detail {

namespace {
// A non-negative result is a byte count with the error cleared; EAGAIN or EWOULDBLOCK becomes
// would_block, so the caller knows to wait rather than fail.
std::size_t finish_try(ssize_t n, boost::system::error_code& ec) {
  if (n >= 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    ec = asio::error::would_block;
  else
    ec = boost::system::error_code(errno, boost::system::system_category());
  return 0;
}
}  // namespace

std::size_t try_receive(asio::ip::tcp::socket& s, asio::mutable_buffer b,
                        boost::system::error_code& ec) {
  // Answered before recv, whose 0 for an empty buffer would be taken below for the peer's end of
  // stream.
  if (b.size() == 0) {
    ec = {};
    return 0;
  }
  ssize_t n;
  do n = ::recv(s.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    ec = asio::error::eof;
    return 0;
  }
  return finish_try(n, ec);
}

std::size_t try_send(asio::ip::tcp::socket& s, asio::const_buffer b, boost::system::error_code& ec,
                     bool more) {
  // MSG_NOSIGNAL makes a send to a gone peer fail with EPIPE instead of raising SIGPIPE.
  const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  ssize_t n;
  do n = ::send(s.native_handle(), b.data(), b.size(), flags);
  while (n < 0 && errno == EINTR);
  return finish_try(n, ec);
}

void push_written(asio::ip::tcp::socket& s) noexcept {
  // Setting no-delay sends what is queued, also when it is on already. It stays on: a stream
  // written with more to follow is pushed by its writer, so Nagle has nothing left to do.
  const int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void acknowledge_now(asio::ip::tcp::socket& s) noexcept {
  // Quick-ack mode sends a due acknowledgement at once; the kernel leaves the mode by itself.
  const int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

PrefixedStream::PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix)
    : ByteStream(inner->get_executor()), inner_(std::move(inner)), prefix_(std::move(prefix)) {}

void PrefixedStream::read_some(asio::mutable_buffer b, IoHandler h) {
  // consumed_ never passes prefix_.size(). Example: a 10-byte prefix read with 4-byte buffers
  // gives 4, 4, 2, and then reads go to inner_.
  std::size_t left = prefix_.size() - consumed_;
  if (left == 0 || b.size() == 0) {
    // The drained prefix's memory is released.
    if (left == 0 && !prefix_.empty()) {
      prefix_ = std::string();  // gone for good
      consumed_ = 0;
    }
    inner_->read_some(b, std::move(h));
    return;
  }
  std::size_t n = std::min(left, b.size());
  std::memcpy(b.data(), prefix_.data() + consumed_, n);
  consumed_ += n;
  // Posted, so the handler never runs inside read_some itself.
  asio::post(get_executor(), asio::append(std::move(h), boost::system::error_code(), n));
}

std::size_t PrefixedStream::try_read_some(asio::mutable_buffer b, boost::system::error_code& ec) {
  std::size_t left = prefix_.size() - consumed_;
  if (left == 0 || b.size() == 0) return inner_->try_read_some(b, ec);
  std::size_t n = std::min(left, b.size());
  std::memcpy(b.data(), prefix_.data() + consumed_, n);
  consumed_ += n;
  ec = {};
  return n;
}

void PrefixedStream::write_some(const WriteBuffers& b, IoHandler h) {
  inner_->write_some(b, std::move(h));
}
void PrefixedStream::shutdown(ShutdownHandler h) { inner_->shutdown(std::move(h)); }
void PrefixedStream::close() { inner_->close(); }

void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec) {
  ec = {};
  stream.close();
}

}  // namespace kestrine::detail
