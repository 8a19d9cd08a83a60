/*
 * Builds and runs the proxy server. ProxyBuilder collects the listening choice, client, hooks, CA,
 * websocket settings, workers and a shutdown awaitable. run_proxy checks these inputs, opens or
 * adopts the acceptor, attaches one set of engine limits to the shared context and awaits
 * accept_loop on a strand. The loop hands each accepted socket to the next worker in turn, with
 * its own copy of the context, records the connection's slot in a registry and runs memory upkeep
 * alongside. Once shutdown completes, the loop stops accepting, closes the acceptor, tells every
 * live connection to drain and waits until the registry is empty.
 */
#include <kestrine/server.hpp>
#include <kestrine/upstream_client.hpp>

#include "executor.hpp"
#include "http1_server.hpp"
#include "limits.hpp"
#include "memory.hpp"
#include "tls_library.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <list>
#include <mutex>
#include <stdexcept>

namespace kestrine {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

ProxyBuilder& ProxyBuilder::with_addr(tcp::endpoint addr) {
  // The address, listener and server choices share one variant, so the last of these calls
  // replaces the others.
  listening_ = addr;
  return *this;
}
ProxyBuilder& ProxyBuilder::with_listener(tcp::acceptor listener) {
  listening_ = std::move(listener);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_server(HttpServer server) {
  listening_ = std::move(server);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_ca(std::shared_ptr<CertAuthority> ca) {
  shared_.ca = std::move(ca);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_client(std::shared_ptr<HttpClient> client) {
  shared_.client = std::move(client);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_http_hooks(std::shared_ptr<HttpHooks> hooks) {
  shared_.http_hooks = std::move(hooks);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_message_hooks(std::shared_ptr<MessageHooks> hooks) {
  shared_.message_hooks = std::move(hooks);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_websocket_connector(
    std::shared_ptr<const detail::WebsocketConnector> connector) {
  shared_.websocket_connector = std::move(connector);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_websocket_options(WebsocketOptions options) {
  websocket_ = options;
  return *this;
}
ProxyBuilder& ProxyBuilder::with_workers(std::vector<asio::any_io_executor> workers) {
  workers_ = std::move(workers);
  return *this;
}
ProxyBuilder& ProxyBuilder::with_graceful_shutdown(asio::awaitable<void> signal) {
  shutdown_.emplace(std::move(signal));
  return *this;
}

namespace {

// The listener connections still being served, for the drain.
class ConnectionRegistry {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  struct Entry {
    std::shared_ptr<detail::ConnectionSlot> slot;
  };
  using Handle = std::list<Entry>::iterator;

  explicit ConnectionRegistry(Strand run_strand) : run_strand_(std::move(run_strand)) {}

  // Inserting at the front of a list leaves every earlier handle valid; the returned iterator
  // stays usable until remove erases it.
  Handle add(std::shared_ptr<detail::ConnectionSlot> slot) {
    std::lock_guard l(m_);
    live_.push_front({std::move(slot)});
    return live_.begin();
  }

  void remove(Handle h) {
    std::lock_guard l(m_);
    live_.erase(h);
    // After a drain, the last removal wakes accept_loop by cancelling its wait. The cancel is
    // posted to the run strand, which owns the timer, because remove is called from a connection's
    // completion handler.
    if (live_.empty() && empty_timer_) {
      asio::post(run_strand_, [t = empty_timer_] { t->cancel(); });
    }
  }

  // Tells every connection to drain; returns false when none is left.
  bool drain_all(asio::steady_timer* on_empty) {
    std::lock_guard l(m_);
    // begin_drain is applied while the lock is held, so no entry can be erased during the loop.
    for (auto& e : live_) detail::begin_drain(*e.slot);
    if (live_.empty()) return false;
    // The timer is recorded under the same lock that remove takes, so any later removal sees it,
    // and an earlier one was already counted by the emptiness check above.
    empty_timer_ = on_empty;
    return true;
  }

 private:
  std::mutex m_;
  std::list<Entry> live_;
  Strand run_strand_;
  asio::steady_timer* empty_timer_ = nullptr;
};

bool transient_accept_error(const error_code& ec) {
  // These errors concern only one failed connection, so the loop accepts again at once; any other
  // error pauses it for a second.
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> serve_proxy_connection(tcp::socket socket, ProxyContext ctx,
                                             Http1Options options,
                                             std::shared_ptr<detail::ConnectionSlot> slot) {
  detail::ServeSetup setup;
  setup.context = std::move(ctx);
  setup.response_case =
      options.title_case_headers ? detail::NameCase::Title : detail::NameCase::Lower;
  setup.record_case = options.preserve_header_case;
  setup.slot = slot.get();
  auto stream = detail::make_byte_stream(std::move(socket));
  {
    std::lock_guard l(slot->m);
    // The socket is published under the slot's mutex for code that reaches the connection through
    // its slot while it is being served.
    slot->socket = &stream->get();
  }
  co_await detail::serve_http1(setup, std::move(stream));
}

// While the server runs, every few seconds: give freed memory back after connection churn.
// Shared with its task so the accept loop may end first; both run on the accept strand. The
// release itself runs on a thread of its own: after a burst it takes up to 15 ms, which would
// stall every connection of the accepting worker.
struct MemoryUpkeep {
  explicit MemoryUpkeep(asio::strand<asio::any_io_executor> s) : timer(std::move(s)) {
    // The pool's single thread is named by the first task posted to it; release_freed_memory runs
    // on that thread, away from the workers.
    asio::post(releaser, [] { pthread_setname_np(pthread_self(), "memory-release"); });
  }
  void stop() {
    stopped = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  asio::thread_pool releaser{1};
  bool stopped = false;
};

asio::awaitable<void> memory_upkeep(std::shared_ptr<MemoryUpkeep> upkeep) {
  // The loop checks stopped again after each wait, since stop cancels the timer and the wait then
  // completes at once.
  while (!upkeep->stopped) {
    upkeep->timer.expires_after(std::chrono::seconds(detail::memory_upkeep_seconds));
    co_await upkeep->timer.async_wait(detail::use_nothrow);
    // Example: with the minimum of one, any connection closed since the last trim triggers a new
    // one, and release_due resets the count.
    if (!upkeep->stopped && detail::release_due(detail::memory_upkeep_min_closed))
      asio::post(upkeep->releaser, detail::release_freed_memory);
  }
}

asio::awaitable<void> accept_loop(asio::strand<asio::any_io_executor> strand,
                                  std::vector<asio::any_io_executor> workers,
                                  tcp::acceptor& acceptor, Http1Options options,
                                  ProxyContext shared, asio::awaitable<void> shutdown) {
  std::size_t next_worker = 0;
  auto registry = std::make_shared<ConnectionRegistry>(strand);
  bool stopping = false;
  asio::steady_timer pause(strand);
  auto upkeep = std::make_shared<MemoryUpkeep>(strand);
  asio::co_spawn(strand, memory_upkeep(upkeep), asio::detached);

  // This handler runs when the shutdown awaitable finishes or throws. It sets stopping and cancels
  // the pending accept, the pause and the upkeep timer, so every wait in the loop returns.
  asio::co_spawn(strand, std::move(shutdown), [&](std::exception_ptr) {
    stopping = true;
    error_code ignored;
    acceptor.cancel(ignored);
    pause.cancel();
    upkeep->stop();
  });

  while (!stopping) {
    // Connection tasks run on their worker itself, not on strands: each is one sequential task,
    // and the drain reaches it through its slot. The socket is opened on that worker, so its
    // readiness wakes no other thread.
    const auto& worker = workers[next_worker];
    auto [ec, socket] = co_await acceptor.async_accept(worker, detail::use_nothrow);
    // stopping is checked before the error, so a cancelled accept does not trigger the one-second
    // pause.
    if (stopping) break;
    if (ec) {
      if (transient_accept_error(ec)) continue;
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(detail::use_nothrow);
      continue;
    }
    error_code addr_ec;
    auto client_addr = socket.remote_endpoint(addr_ec);
    if (addr_ec) continue;  // the client is already gone
    socket.set_option(tcp::no_delay(false), addr_ec);

    ProxyContext ctx = shared;
    ctx.client_addr = client_addr;
    ctx.destinations = DestinationPolicy::for_client(client_addr, acceptor.local_endpoint(addr_ec),
                                                     socket.local_endpoint(addr_ec));
    auto slot = std::make_shared<detail::ConnectionSlot>();
    auto handle = registry->add(slot);
    // Workers are used in rotation; with three workers, connections go to 0, 1, 2, 0 and so on.
    next_worker = (next_worker + 1) % workers.size();
    asio::co_spawn(worker, serve_proxy_connection(std::move(socket), std::move(ctx), options, slot),
                   [registry, handle](std::exception_ptr) { registry->remove(handle); });
  }

  upkeep->stop();
  error_code ignored;
  acceptor.close(ignored);
  // A timer set to time_point::max never expires on its own, so only the cancel posted by the last
  // remove completes this wait.
  asio::steady_timer empty(strand, asio::steady_timer::time_point::max());
  // With no live connections, drain_all returns false and the loop ends at once.
  if (registry->drain_all(&empty)) co_await empty.async_wait(detail::use_nothrow);
}

}  // namespace

asio::awaitable<std::optional<ProxyError>> run_proxy(ProxyBuilder b) {
  // The CA and the websocket connector are optional; any other missing input is a programming
  // error and throws.
  if (!b.shared_.client || !b.shared_.http_hooks || !b.shared_.message_hooks || !b.shutdown_ ||
      std::holds_alternative<std::monostate>(b.listening_))
    throw std::logic_error("ProxyBuilder: an input is missing");

  auto caller = co_await asio::this_coro::executor;
  auto strand = asio::strand<asio::any_io_executor>(detail::base_executor(caller));
  // Without workers, connections are served on the caller's own executor.
  if (b.workers_.empty()) b.workers_.push_back(detail::base_executor(caller));
  // Workers that handshake side by side do so in library contexts of their own.
  if (b.workers_.size() > 1)
    for (const auto& worker : b.workers_) asio::post(worker, detail::use_own_library);
  std::optional<tcp::acceptor> acceptor;
  // These defaults apply to an address or an acceptor; an HttpServer brings its own HTTP/1 and
  // HTTP/2 options.
  Http1Options options{true, true};
  Http2Options http2;

  if (auto* addr = std::get_if<tcp::endpoint>(&b.listening_)) {
    acceptor.emplace(strand);
    error_code ec;
    acceptor->open(addr->protocol(), ec);
    // Each step runs only if the earlier ones succeeded, and the first error is returned as a
    // network error.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(*addr, ec);
    if (!ec) acceptor->listen(128, ec);
    if (ec) co_return ProxyError::network(ec.message());
  } else if (auto* l = std::get_if<tcp::acceptor>(&b.listening_)) {
    // Only the accept loop touches it, always on its strand.
    acceptor.emplace(std::move(*l));
  } else {
    auto& server = std::get<HttpServer>(b.listening_);
    options = server.options;
    http2 = server.http2;
    acceptor.emplace(std::move(server.acceptor));
  }
  // An adopted acceptor may already be closed; this one check covers all three listening choices.
  if (!acceptor->is_open()) co_return ProxyError::network("listening socket is not open");
  auto limits = std::make_shared<detail::EngineLimits>();
  limits->http1 = options;
  limits->http2 = http2;
  limits->websocket = b.websocket_;
  // Every connection's copy of the context shares this one limits object, and with it the
  // ws_in_flight counter.
  b.shared_.limits = std::move(limits);
  // accept_loop holds the acceptor by reference to this frame, and this co_await returns only
  // after the loop has finished draining.
  co_await asio::co_spawn(strand,
                          accept_loop(strand, std::move(b.workers_), *acceptor, options,
                                      std::move(b.shared_), std::move(*b.shutdown_)),
                          asio::use_awaitable);
  // nullopt means the server ran and shut down without error.
  co_return std::nullopt;
}

asio::awaitable<std::optional<ProxyError>> ProxyBuilder::run() && {
  return run_proxy(std::move(*this));
}

}  // namespace kestrine
