#include "stream.hpp"

#include <cstring>

namespace kestrine {

PrefixedStream::PrefixedStream(std::unique_ptr<ByteStream> inner, std::string prefix)
    : ByteStream(inner->get_executor()), inner_(std::move(inner)), prefix_(std::move(prefix)) {}

void PrefixedStream::read_some(asio::mutable_buffer b, IoHandler h) {
  std::size_t left = prefix_.size() - consumed_;
  if (left == 0 || b.size() == 0) {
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
  asio::post(get_executor(), asio::append(std::move(h), boost::system::error_code(), n));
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

}  // namespace kestrine
