#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kestrine::detail {

// The runtime under a strand, so new tasks get strands of their own instead of queueing behind
// the caller's.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

}  // namespace kestrine::detail
