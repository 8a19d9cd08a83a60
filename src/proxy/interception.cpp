#include "proxy/interception.hpp"

#include "proxy/body_decode.hpp"

#include <kestrine/message.hpp>
#include <orvalis/settings.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace orvalis::proxy {

namespace {

// Tab and printable ASCII only; anything else makes the header unusable.
bool readable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// The first Host header, when it is there and readable.
std::optional<std::string_view> usable_host(const kestrine::HeaderMap& headers) {
  auto host = headers.get("host");
  if (!host || host->empty() || !readable(*host)) return std::nullopt;
  return host;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool names_analytics_host(std::string_view text) {
  // Substring match without regard to ASCII case, as host names compare: each entry stands for
  // every name that contains it.
  const std::string host = ascii_lower(text);
  auto names = [&](std::string_view entry) {
    return !entry.empty() && host.find(ascii_lower(entry)) != host.npos;
  };
  // The hosted Snowplow collectors too: the interface counts Snowplow among what safe mode
  // captures. Collectors on a user's own domain cannot be known here.
  return std::any_of(settings::analytics_hosts.begin(), settings::analytics_hosts.end(), names) ||
         names(settings::snowplow_hosted_domain);
}

}  // namespace

boost::asio::awaitable<bool> decide_interception(CaptureState& state,
                                                 const kestrine::RequestContext&,
                                                 const kestrine::Request& connect) {
  const auto host = usable_host(connect.headers);
  auto guard = co_await state.lock.lock();
  if (!state.safe_mode) co_return true;
  if (host) co_return names_analytics_host(*host);
  co_return names_analytics_host(kestrine::connect_authority(connect.uri).value_or(""));
}

boost::asio::awaitable<kestrine::Response> handle_response(const kestrine::RequestContext&,
                                                           kestrine::Response response) {
  if (co_await decode_response_body(response.headers, response.body)) {
    // A coding we cannot undo: the client gets what a failed upstream exchange gets.
    kestrine::Response failed;
    failed.status = 502;
    failed.version = kestrine::HttpVersion::Http11;
    co_return failed;
  }
  co_return response;
}

}  // namespace orvalis::proxy
