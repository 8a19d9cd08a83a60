#pragma once
// Serving one byte stream as HTTP/1 (and handing it to HTTP/2 on the preface).
#include "http1_codec.hpp"
#include "limits.hpp"
#include "routine.hpp"
#include "stream.hpp"
#include "tunnel_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace kestrine::detail {

// The drain handle of a listener connection, shared between its task and the server.
struct ConnectionSlot {
  std::mutex m;
  bool draining = false;
  bool idle = false;  // waiting for the first byte of a request
  asio::ip::tcp::socket* socket = nullptr;
  // Set by HTTP/2 serving to announce that no new streams are taken. Called once, from any
  // thread, with `m` held: it must only hand the news to the connection's own task.
  std::function<void()> on_drain;
};

// Any thread: an idle connection stops waiting at once, a busy one after its response.
void begin_drain(ConnectionSlot& slot);

struct ServeSetup {
  ProxyContext context;                      // copied for each request
  NameCase response_case = NameCase::Lower;  // for responses without a case record
  bool record_case = false;
  const TunnelStreamService* tunnel = nullptr;  // set on tunnel streams
  ConnectionSlot* slot = nullptr;               // set on listener connections
};

inline const EngineLimits& limits_of(const ServeSetup& setup) {
  return limits_of(setup.tunnel ? setup.tunnel->context : setup.context);
}

boost::asio::awaitable<boost::system::error_code> serve_http1(ServeSetup& setup,
                                                              std::unique_ptr<ByteStream> stream);

}  // namespace kestrine::detail
