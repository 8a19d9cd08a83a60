#pragma once
// Serving the inside of an intercepted tunnel: its requests carry the tunnel's scheme and
// authority on to the routine.
#include <kestrine/context.hpp>
#include <kestrine/message.hpp>

#include "stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::detail {

// What each request inside one tunnel needs.
struct TunnelStreamService {
  ProxyContext context;   // the tunnel task's; client_addr is the CONNECT connection's
  std::string scheme;     // "http" or "https"
  std::string authority;  // the CONNECT target as sent
};

// scheme://authority followed by the target's path and query; empty for a target without a
// path (authority form, "*").
std::optional<std::string> intercepted_request_uri(std::string_view scheme,
                                                   std::string_view authority,
                                                   std::string_view target);

// HTTP/1.0 and 1.1 requests get the tunnel's scheme and authority (400 when the target has no
// path), then go to `proxy`; other versions keep their URI.
boost::asio::awaitable<Response> rewrite_intercepted_request_uri(const TunnelStreamService& service,
                                                                 Request request);

// Serves one tunnel stream (plain or TLS) as HTTP until the client closes it, it fails or it is
// upgraded. Response names without a case record are written in lower case.
boost::asio::awaitable<boost::system::error_code> serve_stream(ProxyContext ctx,
                                                               std::unique_ptr<ByteStream> stream,
                                                               std::string scheme,
                                                               std::string authority);

}  // namespace kestrine::detail
