#include "connector.hpp"

#include "executor.hpp"

#include "http1_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace kestrine::detail {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

struct Race {
  explicit Race(const asio::strand<asio::any_io_executor>& s)
      : strand(s),
        io(base_executor(s.get_inner_executor())),
        done(s, asio::steady_timer::time_point::max()),
        fallback(s) {}
  asio::strand<asio::any_io_executor> strand;
  // The sockets' own executor: the worker, not the strand. The strand orders the race; a socket
  // bound to it would keep it for life, and each of its reads and writes would then build a
  // work guard on the heap and complete through the strand.
  asio::any_io_executor io;
  asio::steady_timer done;
  asio::steady_timer fallback;
  std::optional<tcp::socket> winner;
  error_code last = asio::error::host_not_found;
  int running = 0;
  bool finished = false;
  std::vector<tcp::socket*> live;
};

asio::awaitable<void> race_family(std::shared_ptr<Race> r, std::vector<tcp::endpoint> eps,
                                  bool delayed) {
  if (delayed && !r->finished) co_await r->fallback.async_wait(use_nothrow);
  for (const auto& ep : eps) {
    if (r->finished) break;
    tcp::socket s(r->io);
    r->live.push_back(&s);
    auto [ec] = co_await s.async_connect(ep, use_nothrow);
    std::erase(r->live, &s);
    if (r->finished) co_return;
    if (!ec) {
      r->finished = true;
      r->winner.emplace(std::move(s));
      for (auto* other : r->live) {
        error_code ignored;
        other->close(ignored);
      }
      r->fallback.cancel();
      r->done.cancel();
      co_return;
    }
    r->last = ec;
  }
  if (--r->running == 0) {
    r->finished = true;
    r->done.cancel();
  } else {
    r->fallback.cancel();  // the other family need not wait any longer
  }
}

// A pair rather than a result: co_spawn wants a value it can default-construct.
using RaceOutcome = std::pair<error_code, std::optional<tcp::socket>>;

asio::awaitable<RaceOutcome> race_connect(asio::strand<asio::any_io_executor> strand,
                                          std::vector<tcp::endpoint> eps,
                                          std::chrono::steady_clock::duration delay) {
  auto r = std::make_shared<Race>(strand);
  std::vector<tcp::endpoint> first, second;
  for (const auto& ep : eps)
    (ep.address().is_v4() == eps.front().address().is_v4() ? first : second).push_back(ep);
  r->running = second.empty() ? 1 : 2;
  r->fallback.expires_after(delay);
  asio::co_spawn(strand, race_family(r, std::move(first), false), asio::detached);
  if (!second.empty())
    asio::co_spawn(strand, race_family(r, std::move(second), true), asio::detached);
  if (!r->finished) co_await r->done.async_wait(use_nothrow);
  // (Results are built in locals: GCC 12 can destroy temporaries of a co_return expression
  // twice.)
  RaceOutcome out{r->winner ? error_code{} : r->last, std::move(r->winner)};
  co_return out;
}

}  // namespace

error_code refused_destination() { return make_error_code(boost::system::errc::permission_denied); }

bool is_refused(const error_code& ec) { return ec == refused_destination(); }

asio::awaitable<boost::system::result<std::vector<tcp::endpoint>>> resolve_destination(
    Resolver& resolver, const std::string& host, std::uint16_t port,
    const DestinationPolicy& policy) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // The resolver belongs to the application, which reports failures by exception.
  try {
    endpoints = co_await resolver.resolve(host, port);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  } catch (const std::exception&) {
    ec = asio::error::host_not_found;
  }
  if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
  if (!ec &&
      std::ranges::any_of(endpoints, [&](const tcp::endpoint& ep) { return policy.refuses(ep); }))
    ec = refused_destination();
  if (ec) co_return ec;
  co_return std::move(endpoints);
}

asio::awaitable<boost::system::result<tcp::socket>> connect_destination(
    Resolver& resolver, const std::string& host, std::uint16_t port,
    const DestinationPolicy& policy, std::chrono::steady_clock::duration fallback_delay) {
  auto resolved = co_await resolve_destination(resolver, host, port, policy);
  if (!resolved) co_return resolved.error();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [ec, socket] = co_await asio::co_spawn(
      strand, race_connect(strand, std::move(*resolved), fallback_delay), asio::use_awaitable);
  if (!socket) co_return ec;
  co_return std::move(*socket);
}

}  // namespace kestrine::detail
