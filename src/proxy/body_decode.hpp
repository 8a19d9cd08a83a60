#pragma once
// The hooks' body decode step around the engine's content-coding decoder.
#include <kestrine/error.hpp>
#include <kestrine/message.hpp>

#include <optional>

namespace orvalis::proxy {

// Without Content-Encoding: nothing changes. Otherwise Content-Length is removed; unless its value
// was exactly "0", the codings are undone (streaming) and Content-Encoding is removed too.
// An unsupported coding gives the Decode error; the body is then gone (replaced by an empty one).
std::optional<kestrine::ProxyError> decode_message_body(kestrine::HeaderMap& headers,
                                                        kestrine::Body& body);

template <class Message>
std::optional<kestrine::ProxyError> decode_message_body(Message& m) {
  return decode_message_body(m.headers, m.body);
}

}  // namespace orvalis::proxy
