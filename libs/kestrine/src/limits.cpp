/*
 * Provides the engine limits of a context, falling back on one shared default set. It also runs
 * Deadline, whose arm, start and disarm coordinate through a generation counter kept in a state
 * that the timer callback also holds. Each arm or disarm raises the generation under the mutex,
 * and a callback acts only if the generation it captured is still current, so a replaced or
 * disarmed deadline never cuts the stream.
 */
#include "limits.hpp"

namespace kestrine::detail {

namespace {
const std::shared_ptr<const EngineLimits>& default_limits() {
  // The defaults are built on first use and kept for the life of the process, so the reference
  // that limits_of hands out stays valid.
  static const auto defaults = std::make_shared<const EngineLimits>();
  return defaults;
}
}  // namespace

const EngineLimits& limits_of(const ProxyContext& ctx) {
  return ctx.limits ? *ctx.limits : *default_limits();
}

std::shared_ptr<const EngineLimits> shared_limits_of(const ProxyContext& ctx) {
  return ctx.limits ? ctx.limits : default_limits();
}

void Deadline::arm(ByteStream& stream, std::chrono::steady_clock::duration d) {
  std::uint64_t generation;
  {
    std::lock_guard l(state_->m);
    state_->stream = &stream;
    state_->socket = nullptr;
    state_->expired = false;
    generation = ++state_->generation;
  }
  start(d, generation);
}

void Deadline::arm(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration d) {
  std::uint64_t generation;
  {
    std::lock_guard l(state_->m);
    state_->stream = nullptr;
    state_->socket = &socket;
    state_->expired = false;
    generation = ++state_->generation;
  }
  start(d, generation);
}

void Deadline::start(std::chrono::steady_clock::duration d, std::uint64_t generation) {
  timer_.expires_after(d);
  // The callback holds the state by shared_ptr, so it may run after the Deadline itself is gone.
  timer_.async_wait([state = state_, generation](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard l(state->m);
    if (state->generation != generation) return;
    // A socket given directly wins. Otherwise the stream's TCP socket is used, and a stream
    // without one is closed instead.
    auto* socket = state->socket   ? state->socket
                   : state->stream ? state->stream->tcp_socket()
                                   : nullptr;
    if (!socket && !state->stream) return;
    state->expired = true;
    boost::system::error_code ignored;
    if (socket)
      socket->shutdown(asio::socket_base::shutdown_both, ignored);
    else
      state->stream->close();
  });
}

void Deadline::disarm() {
  {
    std::lock_guard l(state_->m);
    state_->stream = nullptr;
    state_->socket = nullptr;
    ++state_->generation;
  }
  timer_.cancel();
}

bool Deadline::expired() const {
  std::lock_guard l(state_->m);
  return state_->expired;
}

}  // namespace kestrine::detail
