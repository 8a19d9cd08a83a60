#pragma once
// Serving one byte stream as HTTP/1 (and handing it to HTTP/2 on the preface).
#include <kestrine/proxy.hpp>
#include <kestrine/server.hpp>
#include <kestrine/stream.hpp>

#include "http1.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <functional>
#include <memory>

namespace kestrine::detail {

// The drain handle of a listener connection. Touched only on the connection's strand.
struct ConnectionSlot {
  bool draining = false;
  bool idle = false;  // waiting for the first byte of a request
  boost::asio::cancellation_signal idle_cancel;
  // Set by HTTP/2 serving to announce that no new streams are taken.
  std::function<void()> on_drain;
};

// Runs on the connection's strand when the server starts draining.
void begin_drain(ConnectionSlot& slot);

struct ServeSetup {
  ProxyContext context;                       // copied for each request
  NameCase response_case = NameCase::Lower;   // for responses without a case record
  bool record_case = false;
  const TunnelStreamService* tunnel = nullptr;  // set on tunnel streams
  ConnectionSlot* slot = nullptr;               // set on listener connections
};

boost::asio::awaitable<boost::system::error_code> serve_http1(ServeSetup& setup,
                                                              std::unique_ptr<ByteStream> stream);

}  // namespace kestrine::detail
