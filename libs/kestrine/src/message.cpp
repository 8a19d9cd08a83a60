/*
 * Gives the display text of an HTTP version; Http2, and any value outside the enumeration, reads
 * "HTTP/2.0".
 */
#include <kestrine/message.hpp>

namespace kestrine {

std::string_view debug_text(HttpVersion v) {
  switch (v) {
    case HttpVersion::Http09:
      return "HTTP/0.9";
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      break;
  }
  return "HTTP/2.0";
}

}  // namespace kestrine
