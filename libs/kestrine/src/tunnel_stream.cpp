#include "tunnel_stream.hpp"

#include "http1_server.hpp"
#include "routine.hpp"
#include "uri.hpp"

namespace kestrine::detail {

std::optional<std::string> intercepted_request_uri(std::string_view scheme,
                                                   std::string_view authority,
                                                   std::string_view target) {
  auto parts = detail::split_target(target);
  // Only origin and absolute forms carry a path, so an authority-form target or "*" yields
  // nullopt, which the rewrite answers with 400. Only the target's path and query are kept: an
  // absolute target naming another host still gets the tunnel's authority.
  if (parts.form != detail::TargetForm::Origin && parts.form != detail::TargetForm::Absolute)
    return std::nullopt;
  std::string out;
  // Room for the scheme, "://", the authority, the path and query, and one more character.
  out.reserve(scheme.size() + 3 + authority.size() + parts.path_query.size() + 1);
  out.append(scheme).append("://").append(authority);
  out.append(detail::origin_form(parts.path_query));
  return out;
}

boost::asio::awaitable<Response> rewrite_intercepted_request_uri(const TunnelStreamService& service,
                                                                 Request request) {
  // Requests of any other version reach the proxy with their URI unchanged.
  if (request.version == HttpVersion::Http10 || request.version == HttpVersion::Http11) {
    auto uri = intercepted_request_uri(service.scheme, service.authority, request.uri);
    if (!uri) co_return bad_request_response();
    request.uri = std::move(*uri);
  }
  co_return co_await instrumented_proxy(service.context, std::move(request));
}

boost::asio::awaitable<boost::system::error_code> serve_stream(ProxyContext ctx,
                                                               std::unique_ptr<ByteStream> stream,
                                                               std::string scheme,
                                                               std::string authority) {
  TunnelStreamService service{std::move(ctx), std::move(scheme), std::move(authority)};
  detail::ServeSetup setup;
  // Response names with no recorded case are written in lower case, and the case of incoming names
  // is not recorded.
  setup.response_case = detail::NameCase::Lower;
  setup.record_case = false;
  setup.tunnel = &service;
  co_return co_await detail::serve_http1(setup, std::move(stream));
}

}  // namespace kestrine::detail
