#pragma once
// The engine's request and response: a head and a streaming body.
#include <kestrine/body.hpp>
#include <kestrine/headers.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine {

enum class HttpVersion { Http09, Http10, Http11, Http2 };

// "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2.0".
std::string_view debug_text(HttpVersion v);

// The hand-over of a connection after a 200 to CONNECT or a 101; defined inside the engine
// (its upgrade.hpp).
namespace detail {
class PendingUpgrade;
}

struct Extensions {
  // The case of each header name was recorded on arrival: write the names as stored.
  bool header_case_recorded = false;
  // Present on requests whose stream can be taken over once the response has been written.
  std::shared_ptr<detail::PendingUpgrade> upgrade;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string uri;     // the request target as received (absolute, origin or authority form)
  HttpVersion version = HttpVersion::Http11;
  HeaderMap headers;
  Extensions extensions;
  Body body;
};

struct Response {
  std::uint16_t status = 200;
  HttpVersion version = HttpVersion::Http11;
  HeaderMap headers;
  Extensions extensions;
  Body body;
};

// The authority of a CONNECT target (authority form, or the authority of an absolute URI); none
// when it names no usable host and port.
std::optional<std::string> connect_authority(std::string_view target);

}  // namespace kestrine
