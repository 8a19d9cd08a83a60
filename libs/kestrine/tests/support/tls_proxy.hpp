#pragma once
// A proxy on loopback with a certificate authority, for the tunnel tests.
#include "support/harness.hpp"

#include <kestrine/certificate_authority.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace kestrine::test {

// Forwards every request; intercepts tunnels while `intercept` is set.
class TunnelHooks : public ::test::RecordingHooks {
 public:
  std::atomic<bool> intercept{true};
  boost::asio::awaitable<bool> decide_interception(RequestContext, const Request&) override {
    ++interceptions;
    co_return intercept.load();
  }
};

class TlsProxy {
 public:
  // Connections are served on `workers` in turn, or on `rt` when there are none.
  TlsProxy(::test::Runtime& rt, std::shared_ptr<HttpHooks> hooks, std::shared_ptr<CertAuthority> ca,
           HttpClientOptions client_options = {},
           std::vector<boost::asio::any_io_executor> workers = {},
           ::test::ServerOptions server = {});
  ~TlsProxy();
  unsigned short port() const { return port_; }

 private:
  ::test::ShutdownSwitch shutdown_;
  unsigned short port_ = 0;
  std::future<std::optional<ProxyError>> done_;
};

}  // namespace kestrine::test
