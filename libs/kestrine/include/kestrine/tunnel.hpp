#pragma once
// The CONNECT tunnel task.
#include <kestrine/message.hpp>
#include <kestrine/proxy.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kestrine {

// Takes over the client's connection once the 200 has been written (through
// connect.extensions.upgrade) and runs the tunnel to `authority`, the CONNECT target as sent.
boost::asio::awaitable<void> process_connect(ProxyContext ctx, Request connect,
                                             std::string authority);

}  // namespace kestrine
