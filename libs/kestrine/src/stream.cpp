#include <kestrine/stream.hpp>
#include <kestrine/upgrade.hpp>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// --- PendingUpgrade ------------------------------------------------------------------------

PendingUpgrade::~PendingUpgrade() {
  if (waiter_) asio::post(waiter_executor_, asio::append(std::move(*waiter_), std::unique_ptr<ByteStream>()));
}

asio::awaitable<std::unique_ptr<ByteStream>> PendingUpgrade::wait() {
  auto ex = co_await asio::this_coro::executor;
  // The executor goes in as an argument: GCC 12 destroys what a temporary initiation object
  // holds once too often, which released a strand's executor early.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::unique_ptr<ByteStream>)>(
      [this](auto handler, asio::any_io_executor ex) {
        std::unique_lock lock(m_);
        if (done_) {
          auto s = std::move(stream_);
          lock.unlock();
          asio::post(ex, asio::append(std::move(handler), std::move(s)));
          return;
        }
        waiter_.emplace(std::move(handler));
        waiter_executor_ = std::move(ex);
      },
      asio::use_awaitable, ex);
}

void PendingUpgrade::complete(std::unique_ptr<ByteStream> stream) {
  std::unique_lock lock(m_);
  if (done_) return;
  done_ = true;
  if (!waiter_) {
    stream_ = std::move(stream);
    return;
  }
  Handler h = std::move(*waiter_);
  waiter_.reset();
  auto ex = waiter_executor_;
  lock.unlock();
  asio::post(ex, asio::append(std::move(h), std::move(stream)));
}

bool PendingUpgrade::completed() const {
  std::lock_guard lock(m_);
  return done_;
}

}  // namespace kestrine
