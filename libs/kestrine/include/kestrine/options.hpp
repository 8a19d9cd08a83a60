#pragma once
// What a server's connections may cost in time and memory. A deadline that passes closes the
// connection; the defaults are far beyond what a phone meets in normal use.
#include <chrono>
#include <cstddef>

namespace kestrine {

// HTTP/1 options of a server; the deadlines hold inside intercepted tunnels too.
struct Http1Options {
  // Response header names without a case record are written in title case ("Content-Type");
  // otherwise in lower case.
  bool title_case_headers = false;
  // The case of each request header name is recorded with the request.
  bool preserve_header_case = false;
  // A request head must be complete this long after its first byte; a connection's first head
  // (and the HTTP/2 preface) this long after the connection opened.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(60);
  // A keep-alive connection waits this long for the next request after a response.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // The TLS handshake of an intercepted tunnel, from the client's first bytes.
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(60);
};

// HTTP/2 options of a server.
struct Http2Options {
  // A connection with no request in progress (streams whose heads never end do not count) is
  // closed with GOAWAY after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
};

// Relayed websockets.
struct WebsocketOptions {
  // Message bytes received and not yet sent on, all connections together: a receive that would
  // pass it waits a while for room, then closes its connection with 1013 ("try again later").
  std::size_t message_budget = std::size_t(256) << 20;
  // A message must be complete this long after its first frame arrived, and sent on within as
  // long again.
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(120);
};

}  // namespace kestrine
