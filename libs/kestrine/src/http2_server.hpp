#pragma once
// HTTP/2 serving of a stream that began with the connection preface.
#include "http1_server.hpp"

namespace kestrine::detail {

// `stream` gives back the preface (and whatever followed it) first. Requests go through
// `setup` like HTTP/1 ones: listener requests unchanged, tunnel requests keep their URI; each
// runs in a task of its own, and the serving ends once the connection is closed and every task
// is done. On a listener connection the drain (through `setup.slot`) sends GOAWAY: new streams
// are refused, open ones finish.
boost::asio::awaitable<boost::system::error_code> serve_http2(ServeSetup& setup,
                                                              std::unique_ptr<ByteStream> stream);

}  // namespace kestrine::detail
