#pragma once
// The whole proxy as start_proxy assembles it, on an ephemeral loopback port, with a resolver
// that knows only the names a test gives it, so no test ever reaches beyond this machine.
#include "proxy/ca_material.hpp"
#include "proxy/capture_handler.hpp"

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "support/test_util.hpp"

#include <kestrine/error.hpp>
#include <kestrine/upstream_client.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::test {

// The process's APP_HANDLE, set on first use to a recording handle.
std::shared_ptr<RecordingAppHandle> recording_app_handle();

// One CA for the whole test program, with its certificate written to a file for the clients.
struct TestCa {
  proxy::CaMaterial material;
  std::filesystem::path cert_file;
};
const TestCa& test_ca();

struct ProxyStackOptions {
  bool safe_mode = true;
  std::chrono::milliseconds body_idle_limit = proxy::HitCaptureHandler::kDefaultBodyIdleLimit;
  std::size_t body_keep_limit = proxy::HitCaptureHandler::kDefaultBodyKeepLimit;
  std::shared_ptr<kestrine::StaticResolver> resolver = std::make_shared<kestrine::StaticResolver>();
};

class ProxyStack {
 public:
  explicit ProxyStack(ProxyStackOptions options = {});
  ~ProxyStack();  // drains the engine

  std::uint16_t port() const { return port_; }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const proxy::SharedCaptureState& state() const { return state_; }
  bool safe_mode() const;

 private:
  mutable Runtime runtime_{4};
  proxy::SharedCaptureState state_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<std::optional<kestrine::ProxyError>> run_;
};

// The recorded "hit" records since the last clear(), as their JSON texts.
std::vector<std::string> recorded_hits();

// curl through the proxy (or straight to `url` when `proxy` is empty). Returns the HTTP status
// followed by a line feed and the response body.
CommandOutput curl(const std::string& proxy, const std::string& url, const std::string& args = "");

}  // namespace orvalis::test
