#include "limits.hpp"

namespace kestrine::detail {

const EngineLimits& limits_of(const ProxyContext& ctx) {
  static const EngineLimits defaults;
  return ctx.limits ? *ctx.limits : defaults;
}

void Deadline::arm(ByteStream& stream, std::chrono::steady_clock::duration d) {
  std::uint64_t generation;
  {
    std::lock_guard l(state_->m);
    state_->stream = &stream;
    state_->expired = false;
    generation = ++state_->generation;
  }
  timer_.expires_after(d);
  timer_.async_wait([state = state_, generation](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard l(state->m);
    if (state->generation != generation || !state->stream) return;
    state->expired = true;
    boost::system::error_code ignored;
    if (auto* socket = state->stream->tcp_socket())
      socket->shutdown(asio::socket_base::shutdown_both, ignored);
    else
      state->stream->close();
  });
}

void Deadline::disarm() {
  {
    std::lock_guard l(state_->m);
    state_->stream = nullptr;
    ++state_->generation;
  }
  timer_.cancel();
}

bool Deadline::expired() const {
  std::lock_guard l(state_->m);
  return state_->expired;
}

}  // namespace kestrine::detail
