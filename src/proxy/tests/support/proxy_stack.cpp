/*
 * Assembles a full proxy for tests on one runtime and offers helpers to inspect its output. The
 * process-wide recording handle and CA are made once. Each ProxyStack builds a certificate
 * authority from the CA's PEM sections, a client with the test's resolver, a loopback listener and
 * capture hooks sharing state_, and runs the builder as a future. Teardown sets stop_, which
 * wait_for_stop polls, and then waits for the run to finish.
 */
#include "support/proxy_stack.hpp"

#include "support/test_util.hpp"

#include <kestrine/certificate_authority.hpp>
#include <kestrine/server.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/start_proxy.hpp"

namespace orvalis::test {

namespace asio = boost::asio;

std::shared_ptr<RecordingAppHandle> recording_app_handle() {
  // The lambda runs once, so APP_HANDLE is set only on the first call and every call returns the
  // same handle.
  static auto handle = [] {
    auto h = std::make_shared<RecordingAppHandle>();
    APP_HANDLE.set(h);
    return h;
  }();
  return handle;
}

const TestCa& test_ca() {
  // Declared before ca, so it is destroyed after it: the folder and the certificate file are
  // removed at exit.
  static TempDir dir;
  static const TestCa ca = [] {
    TestCa c{proxy::generate_ca_material(), dir.path() / "ca.pem"};
    write_file(c.cert_file, c.material.cert_pem + "\n");
    return c;
  }();
  return ca;
}

namespace {

asio::awaitable<void> wait_for_stop(std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*stop) {
    tick.expires_after(std::chrono::milliseconds(10));
    // Checks stop every 10 ms; once it is set the coroutine returns and graceful shutdown begins.
    co_await tick.async_wait(asio::use_awaitable);
  }
}

}  // namespace

ProxyStack::ProxyStack(ProxyStackOptions options)
    : state_(std::make_shared<proxy::CaptureState>(options.safe_mode)) {
  // Called for its side effect, so the recording handle is in place before any hook records.
  recording_app_handle();
  const auto& ca = test_ca();
  auto keys = proxy::pem_sections(ca.material.key_pem, "PRIVATE KEY");
  auto certs = proxy::pem_sections(ca.material.cert_pem, "CERTIFICATE");
  auto authority = std::make_shared<kestrine::CertAuthority>(keys->front(), certs->front(), 1000);

  kestrine::HttpClientOptions client_options;
  client_options.resolver = options.resolver;
  const auto ex = runtime_.executor();
  auto client = kestrine::HttpClient::create(ex, std::move(client_options));

  asio::ip::tcp::acceptor listener(ex, {asio::ip::address_v4::loopback(), 0});
  // Read before the listener is moved into the builder; the hooks are also given this port.
  port_ = listener.local_endpoint().port();

  auto hooks = std::make_shared<proxy::HitCaptureHandler>(
      state_, ca.material.cert_pem, port_, options.body_idle_limit, options.body_keep_limit);
  kestrine::ProxyBuilder builder;
  builder.with_listener(std::move(listener))
      .with_ca(authority)
      .with_client(client)
      .with_workers(runtime_.workers())
      .with_http_hooks(hooks)
      .with_message_hooks(hooks)
      .with_graceful_shutdown(wait_for_stop(stop_));
  // run_ becomes ready when the builder's run ends, holding an optional ProxyError.
  run_ = asio::co_spawn(ex, std::move(builder).run(), asio::use_future);
}

ProxyStack::~ProxyStack() {
  *stop_ = true;
  run_.wait();
}

bool ProxyStack::safe_mode() const {
  // Read under the capture lock, as the hooks do.
  auto probe = asio::co_spawn(
      runtime_.executor(),
      [state = state_]() -> asio::awaitable<bool> {
        auto guard = co_await state->lock.lock();
        co_return state->safe_mode;
      },
      asio::use_future);
  return probe.get();
}

std::vector<std::string> recorded_hits() {
  std::vector<std::string> hits;
  for (const auto& e : recording_app_handle()->events()) {
    auto event = nlohmann::json::parse(e.payload_json);
    if (event["event_id"] == "hit") hits.push_back(event["data"]);
  }
  return hits;
}

CommandOutput curl(const std::string& proxy, const std::string& url, const std::string& args) {
  std::string cmd = "curl -sS --max-time 20 --noproxy '' -o - -w '\\n%{http_code}' ";
  if (!proxy.empty()) cmd += "-x " + proxy + " ";
  cmd += args + " '" + url + "' 2>&1";
  CommandOutput r = run_command(cmd);
  // Put the status first: "status\nbody".
  auto nl = r.out.rfind('\n');
  // -w put the status after a final line feed, so "hello\n200" becomes "200\nhello".
  if (nl != std::string::npos) r.out = r.out.substr(nl + 1) + "\n" + r.out.substr(0, nl);
  return r;
}

}  // namespace orvalis::test
