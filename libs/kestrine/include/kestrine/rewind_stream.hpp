#pragma once
// A stream that gives back bytes already peeked from it before reading on.
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace kestrine {

// Owns `Inner` (any Asio stream). Reads serve the prefix first; a read that finds prefix bytes
// never touches `Inner`, even when the caller's buffer has room left. Writes go straight
// through.
template <class Inner>
class BasicRewindStream {
 public:
  using executor_type = typename std::decay_t<Inner>::executor_type;
  using next_layer_type = std::remove_reference_t<Inner>;

  template <class InnerArg>
  BasicRewindStream(InnerArg&& inner, std::string prefix)
      : inner_(std::forward<InnerArg>(inner)), prefix_(std::move(prefix)) {}

  BasicRewindStream(BasicRewindStream&&) = default;
  BasicRewindStream& operator=(BasicRewindStream&&) = default;

  executor_type get_executor() { return inner_.get_executor(); }
  next_layer_type& next_layer() { return inner_; }
  const next_layer_type& next_layer() const { return inner_; }
  // Bytes still to be given back.
  std::size_t prefix_size() const { return prefix_.size() - consumed_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& to) {
          if (prefix_size() == 0) {
            // Gone for good: from here on this is a plain pass-through.
            std::string().swap(prefix_);
            consumed_ = 0;
            inner_.async_read_some(to, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(
              to, boost::asio::buffer(prefix_.data() + consumed_, prefix_size()));
          consumed_ += n;
          // Completes like any read: never inside the initiating call.
          boost::asio::post(get_executor(),
                            boost::asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Inner inner_;
  std::string prefix_;
  std::size_t consumed_ = 0;
};

}  // namespace kestrine
