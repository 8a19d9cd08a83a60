/*
 * Starts a proxy with a certificate authority on a loopback port and stops it when destroyed. The
 * constructor binds the listener itself, so the port is known before the run begins, then hands
 * the listener, a new client, the CA and the hooks to a ProxyBuilder and spawns its run as a
 * future. The destructor triggers the shutdown switch whose signal the builder holds and waits up
 * to ten seconds for that run.
 */
#include "support/tls_proxy.hpp"

#include <kestrine/server.hpp>
#include <kestrine/upstream_client.hpp>

#include <boost/asio/use_future.hpp>

namespace kestrine::test {

namespace asio = boost::asio;

TlsProxy::TlsProxy(::test::Runtime& rt, std::shared_ptr<HttpHooks> hooks,
                   std::shared_ptr<CertAuthority> ca, HttpClientOptions client_options,
                   std::vector<asio::any_io_executor> workers, ::test::ServerOptions server)
    : shutdown_(rt.executor()) {
  // Port 0 lets the kernel pick a free port; it is read here, before the acceptor moves into the
  // builder.
  asio::ip::tcp::acceptor acceptor(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  // Null when the hooks object does not also derive from MessageHooks.
  auto message_hooks = std::dynamic_pointer_cast<MessageHooks>(hooks);
  ProxyBuilder b;
  b.with_server({std::move(acceptor), server.http1, server.http2})
      .with_websocket_options(server.websocket)
      .with_client(HttpClient::create(rt.executor(), std::move(client_options)))
      .with_ca(std::move(ca))
      .with_http_hooks(std::move(hooks))
      .with_message_hooks(std::move(message_hooks))
      .with_graceful_shutdown(shutdown_.signal());
  if (!workers.empty()) b.with_workers(std::move(workers));
  done_ = asio::co_spawn(rt.io(), std::move(b).run(), asio::use_future);
}

TlsProxy::~TlsProxy() {
  shutdown_.trigger();
  done_.wait_for(std::chrono::seconds(10));
}

}  // namespace kestrine::test
