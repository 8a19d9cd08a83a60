#pragma once
// The application's hooks: every request the proxy sees becomes a hit record, except CONNECTs,
// the CA page and the safe-mode control requests, which the hook answers or passes itself.
#include "proxy/capture_state.hpp"

#include <kestrine/hooks.hpp>
#include <orvalis/settings.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvalis::proxy {

class HitCaptureHandler final : public kestrine::HttpHooks, public kestrine::MessageHooks {
 public:
  // A client that sends no body bytes for this long loses its request.
  static constexpr std::chrono::milliseconds kDefaultBodyIdleLimit{std::chrono::seconds(60)};
  // A request body larger than this, as received or decoded, is not kept: the request goes on
  // with its bytes as they come and its hit records an empty body with the length that passed.
  static constexpr std::size_t kDefaultBodyKeepLimit = settings::max_kept_request_body;

  // `ca_cert_pem`: the CA certificate (LF line ends) that the CA page serves; `listen_port`: the
  // port of the proxy's own listener, the only one whose control requests it obeys.
  HitCaptureHandler(SharedCaptureState state, const std::string& ca_cert_pem,
                    std::uint16_t listen_port,
                    std::chrono::milliseconds body_idle_limit = kDefaultBodyIdleLimit,
                    std::size_t body_keep_limit = kDefaultBodyKeepLimit);

  boost::asio::awaitable<kestrine::RequestDecision> handle_request(
      kestrine::RequestContext ctx, kestrine::Request request) override;
  boost::asio::awaitable<bool> decide_interception(kestrine::RequestContext ctx,
                                                   const kestrine::Request& connect) override;
  boost::asio::awaitable<kestrine::Response> handle_response(kestrine::RequestContext ctx,
                                                             kestrine::Response response) override;
  boost::asio::awaitable<std::optional<kestrine::WsMessage>> inspect_websocket_message(
      kestrine::MessageDirection direction, kestrine::WsMessage message) override;

  const SharedCaptureState& state() const { return state_; }

 private:
  SharedCaptureState state_;
  std::shared_ptr<const std::string> ca_page_body_;  // CR LF line ends
  std::chrono::milliseconds body_idle_limit_;
  std::size_t body_keep_limit_;
  std::uint16_t listen_port_;
};

}  // namespace orvalis::proxy
