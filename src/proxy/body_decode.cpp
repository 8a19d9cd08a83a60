#include "proxy/body_decode.hpp"

#include <kestrine/decode.hpp>

#include <variant>

namespace orvalis::proxy {

std::optional<kestrine::ProxyError> decode_message_body(kestrine::HeaderMap& headers,
                                                        kestrine::Body& body) {
  if (!headers.contains("Content-Encoding")) return std::nullopt;
  auto length = headers.get("Content-Length");
  const bool empty = length && *length == "0";
  headers.remove("Content-Length");
  // A declared empty body keeps its coding header: there is nothing to decode.
  if (empty) return std::nullopt;

  auto decoded = kestrine::decode_content_encoding(kestrine::content_encoding_tokens(headers),
                                                   std::move(body));
  if (auto* error = std::get_if<kestrine::ProxyError>(&decoded)) {
    body = kestrine::Body();
    return *error;
  }
  body = std::move(std::get<kestrine::Body>(decoded));
  headers.remove("Content-Encoding");
  return std::nullopt;
}

}  // namespace orvalis::proxy
