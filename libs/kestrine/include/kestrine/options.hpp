#pragma once
// What a server's connections may cost in time and memory. A deadline that passes closes the
// connection; the defaults are far beyond what a phone meets in normal use.
#include <chrono>
#include <cstddef>
#include <cstdint>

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

// HTTP/2 options of a server. The limits are advertised in the server's SETTINGS and held to.
struct Http2Options {
  // Streams a client may have open, and requests a connection may have in progress: a stream
  // that the client resets leaves its request's work behind until that work has stopped, and
  // new streams past the limit are refused meanwhile (REFUSED_STREAM is safe for a client to
  // retry).
  std::uint32_t max_concurrent_streams = 100;
  // Request body bytes a stream may have in flight; its window opens as the body's reader takes
  // the data, which bounds memory per stream.
  std::uint32_t initial_window_size = 1048576;
  // The connection's window, opened again at once as data arrives, so a stream whose reader is
  // slow holds only its own window and never the others'.
  std::uint32_t connection_window_size = 1048576;
  // The largest frame a client may send (16384 to 16777215).
  std::uint32_t max_frame_size = 16384;
  // A request head's decoded size (name, value and 32 bytes a field); a larger one is answered
  // 431. Response heads may be as large.
  std::uint32_t max_header_list_size = 16777216;
  // Decoded header bytes that one connection's streams may hold at once, counted as the list
  // size is: a few compressed bytes can decode to a full list, so the list limit alone lets each
  // of the streams hold that much. Room for one list at its limit and the ordinary ones beside
  // it; streams past it are answered 431.
  std::size_t connection_header_budget = std::size_t(32) << 20;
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
