#pragma once
// How the engine reports failure inside itself. A failure is a value: functions return an
// error_code, or a boost::system::result<T> when they also yield something, and awaits take
// use_nothrow so that a failed operation comes back as its code. Exceptions stay at the edges:
// the application's hooks and resolver, the public constructors and running out of memory.
// What the engine cannot go on without (its TLS stack or a decoder refusing to start) stops the
// process through fatal().
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace kestrine::detail {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Writes the message and a line end to standard error, then aborts.
[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace kestrine::detail
