#include "proxy/start_proxy.hpp"

#include "core/fatal.hpp"
#include "core/runtime.hpp"
#include "proxy/ca_material.hpp"
#include "proxy/capture_handler.hpp"
#include "proxy/console.hpp"
#include "proxy/proxy_event.hpp"
#include "proxy/trust_anchors.hpp"

#include <kestrine/certificate_authority.hpp>
#include <kestrine/openssl_owned.hpp>
#include <kestrine/server.hpp>
#include <kestrine/upstream_client.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvalis::proxy {

namespace asio = boost::asio;

std::optional<std::vector<std::string>> pem_sections(std::string_view pem, std::string_view label) {
  kestrine::Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::vector<std::string> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // Running out of sections is the normal end; anything else is a broken text.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return std::nullopt;
    }
    if (label == name)
      out.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::optional<asio::ip::tcp::acceptor> listen_on_first_free_port(const asio::any_io_executor& ex,
                                                                 std::uint16_t first,
                                                                 std::uint16_t last) {
  for (unsigned port = first; port <= last; ++port) {
    asio::ip::tcp::acceptor listener(ex);
    boost::system::error_code ec;
    listener.open(asio::ip::tcp::v4(), ec);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return listener;
  }
  return std::nullopt;
}

namespace {

std::mutex options_mutex;
ProxyStartOptions& configured_options() {
  static ProxyStartOptions options;
  return options;
}

}  // namespace

void set_start_options(ProxyStartOptions options) {
  std::lock_guard lock(options_mutex);
  configured_options() = std::move(options);
}

ProxyStartOptions start_options() {
  std::lock_guard lock(options_mutex);
  return configured_options();
}

namespace {

kestrine::TrustAnchors upstream_trust_anchors(const std::vector<std::string>& extra_pems) {
  kestrine::TrustAnchors anchors = builtin_trust_anchors();
  for (const auto& pem : extra_pems) anchors.add_pem(pem);
  return anchors;
}

// Completes at the first SIGINT after the engine started waiting for it, or at once when the
// handler could not be installed.
asio::awaitable<void> first_interrupt(asio::signal_set& signals, bool installed) {
  if (!installed) co_return;
  boost::system::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<CommandResult> run_proxy(ProxyStartOptions options) {
  auto ex = co_await asio::this_coro::executor;

  auto state = std::make_shared<CaptureState>(true);

  const auto config_dir = options.config_dir.empty() ? default_config_dir() : options.config_dir;
  CaMaterial ca;
  try {
    ca = load_or_create_ca_material(config_dir);
  } catch (const std::exception& e) {
    co_return CommandResult::reject(std::string("cannot set up the proxy's CA: ") + e.what());
  }

  // The CA is the user's (a phone may trust it): a broken one is reported, never replaced.
  const auto ca_dir = config_dir / "ca";
  auto unusable = [&](const std::string& what) {
    return CommandResult::reject(
        "The proxy's CA in " + ca_dir.string() + " cannot be used: " + what +
        ". Put back the key.pem and cert.pem that belong together, or move the "
        "folder away to have a new CA made (phones must then install it again).");
  };
  std::error_code exists_ec;
  for (const char* file : {"key.pem", "cert.pem"})
    if (!std::filesystem::exists(ca_dir / file, exists_ec))
      co_return unusable(std::string(file) + " is missing");
  auto keys = pem_sections(ca.key_pem, "PRIVATE KEY");
  if (!keys || keys->empty()) co_return unusable("key.pem holds no private key in PEM form");
  auto certs = pem_sections(ca.cert_pem, "CERTIFICATE");
  if (!certs || certs->empty()) co_return unusable("cert.pem holds no certificate in PEM form");

  std::shared_ptr<kestrine::CertAuthority> authority;
  try {
    authority = std::make_shared<kestrine::CertAuthority>(keys->front(), certs->front(), 1000);
  } catch (const kestrine::ProxyError& e) {
    co_return unusable("key.pem and cert.pem do not make a CA (" + e.detail() + ")");
  }

  // Kept open from here on: a port probed and let go could be taken by another program (or a
  // second proxy) before the engine bound it, and "started" would name a port we do not hold.
  auto listener = listen_on_first_free_port(ex, options.first_port, options.last_port);
  if (!listener) {
    // Without a port the interface shows its notice; the process goes on.
    if (!emit_proxy_event("started", "{}")) fatal("Failed to emit message");
    co_return CommandResult::reply();
  }

  kestrine::HttpClientOptions client_options;
  try {
    client_options.trust_anchors = upstream_trust_anchors(options.extra_root_pems);
  } catch (const std::exception& e) {
    co_return CommandResult::reject(std::string("cannot read a trust anchor: ") + e.what());
  }
  auto client = kestrine::HttpClient::create(ex, std::move(client_options));

  const auto port = listener->local_endpoint().port();
  if (!emit_proxy_event("started", started_event_data(port))) fatal("Failed to emit message");

  // One set for both waits: the first SIGINT stops the engine, a later one (even during the
  // drain) ends the command; with no set left SIGINT would end the process.
  asio::signal_set signals(ex);
  boost::system::error_code install_ec;
  signals.add(SIGINT, install_ec);

  auto hooks = std::make_shared<HitCaptureHandler>(state, ca.cert_pem, port);
  kestrine::ProxyBuilder builder;
  builder.with_listener(std::move(*listener))
      .with_ca(authority)
      .with_client(client)
      .with_workers(Runtime::shared().workers())
      .with_http_hooks(hooks)
      .with_message_hooks(std::make_shared<HitCaptureHandler>(*hooks))
      .with_graceful_shutdown(first_interrupt(signals, !install_ec));
  (void)co_await std::move(builder).run();

  if (install_ec) fatal("Failed to listen for CTRL+C");
  boost::system::error_code wait_ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  if (wait_ec) fatal("Failed to listen for CTRL+C");
  print_line({}, "Ctrl+C received, shutting down...");
  std::fflush(stdout);
  co_return CommandResult::reply();
}

}  // namespace orvalis::proxy

namespace orvalis {

boost::asio::awaitable<CommandResult> start_proxy() {
  // A named object, not a braced temporary: GCC 12 builds the coroutine's copy of a temporary
  // argument badly (a string left pointing into this frame), and freeing it at shutdown aborts.
  proxy::ProxyStartOptions options = proxy::start_options();
  co_return co_await proxy::run_proxy(std::move(options));
}

}  // namespace orvalis
