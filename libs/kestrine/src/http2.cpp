// Stand-in until HTTP/2 serving lands: a client that opens with the preface is closed.
#include "http2.hpp"

namespace kestrine::detail {

boost::asio::awaitable<boost::system::error_code> serve_http2(ServeSetup&,
                                                              std::unique_ptr<ByteStream> stream) {
  stream->close();
  co_return boost::system::error_code{};
}

}  // namespace kestrine::detail
