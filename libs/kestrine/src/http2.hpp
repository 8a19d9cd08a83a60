#pragma once
// HTTP/2 serving of a stream that began with the connection preface.
#include "connection.hpp"

namespace kestrine::detail {

// `stream` gives back the preface (and whatever followed it) first. Requests go through
// `setup` like HTTP/1 ones: listener requests unchanged, tunnel requests keep their URI. On a
// listener connection, `setup.slot->on_drain` is the place to announce GOAWAY.
boost::asio::awaitable<boost::system::error_code> serve_http2(ServeSetup& setup,
                                                              std::unique_ptr<ByteStream> stream);

}  // namespace kestrine::detail
