#pragma once
// Resolving a destination and connecting to it: the one way every upstream connection is made
// (the HTTP client, pass-through tunnels, the websocket relay).
#include <kestrine/destination.hpp>
#include <kestrine/upstream_client.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kestrine::detail {

// When a name has addresses of both families and the first family has not connected by then,
// the other family is tried beside it.
inline constexpr std::chrono::milliseconds default_fallback_delay{300};

// The error of a destination that the policy refuses.
boost::system::error_code refused_destination();
bool is_refused(const boost::system::error_code& ec);

// The addresses of `host`; refused_destination() when the policy refuses any of them (a name
// that also leads to this computer is not used at all).
boost::asio::awaitable<boost::system::result<std::vector<boost::asio::ip::tcp::endpoint>>>
resolve_destination(Resolver& resolver, const std::string& host, std::uint16_t port,
                    const DestinationPolicy& policy);

// Resolves, checks against the policy, then connects: the addresses of the first family in
// turn, the other family's beside them after `fallback_delay`. The first connection wins.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> connect_destination(
    Resolver& resolver, const std::string& host, std::uint16_t port,
    const DestinationPolicy& policy,
    std::chrono::steady_clock::duration fallback_delay = default_fallback_delay);

}  // namespace kestrine::detail
