#pragma once
// The hooks' body decode step around the engine's content-coding decoder.
#include <kestrine/error.hpp>
#include <kestrine/message.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace orvalis::proxy {

// Without Content-Encoding: nothing changes. Otherwise Content-Length is removed; unless its value
// was exactly "0", the codings are undone (streaming) and Content-Encoding is removed too.
// An unsupported coding gives the Decode error; the body is then gone (replaced by an empty one).
std::optional<kestrine::ProxyError> decode_message_body(kestrine::HeaderMap& headers,
                                                        kestrine::Body& body);

// The response side of the step: as decode_message_body, but the decoded body is started before
// the response goes on, so that a body the decoder cannot begin on still reaches the client.
// An empty body decodes to empty; a body whose decoding fails before any decoded byte goes on
// as it came, with its Content-Encoding and Content-Length; a failure after decoded bytes came
// out breaks the body off there. Only the unsupported coding gives the Decode error (the body is
// then gone, as with decode_message_body).
boost::asio::awaitable<std::optional<kestrine::ProxyError>> decode_response_body(
    kestrine::HeaderMap& headers, kestrine::Body& body);

template <class Message>
std::optional<kestrine::ProxyError> decode_message_body(Message& m) {
  return decode_message_body(m.headers, m.body);
}

}  // namespace orvalis::proxy
