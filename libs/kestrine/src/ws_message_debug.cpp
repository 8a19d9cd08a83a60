/*
 * Renders a websocket message as one readable line for logs and tests. The output is the kind's
 * name, then a parenthesised body: quoted, escaped text for Text; the code and quoted reason for
 * Close, or None when no code is set; and a list of decimal byte values for every other kind.
 */
#include <kestrine/hooks.hpp>

#include <cstdio>

namespace kestrine {

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // The longest escape, for 0x7F, is six characters plus the terminator, so eight bytes
          // are enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_bytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
}

// Frame, and any value outside the listed cases, falls through to the name "Frame".
std::string_view kind_name(WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::Text: return "Text";
    case WsMessage::Kind::Binary: return "Binary";
    case WsMessage::Kind::Ping: return "Ping";
    case WsMessage::Kind::Pong: return "Pong";
    case WsMessage::Kind::Close: return "Close";
    case WsMessage::Kind::Frame: break;
  }
  return "Frame";
}

}  // namespace

std::string debug_text(const WsMessage& message) {
  std::string out(kind_name(message.kind));
  // The reserve only covers the payload plus a little framing, so the byte-list form may still
  // grow the string.
  out.reserve(message.payload.size() + 16);
  out.push_back('(');
  if (message.kind == WsMessage::Kind::Text) {
    append_quoted(out, message.payload);
  } else if (message.kind == WsMessage::Kind::Close) {
    if (message.close_code) {
      out += std::to_string(*message.close_code);
      out += ", ";
      append_quoted(out, message.close_reason);
    } else {
      out += "None";
    }
  } else {
    append_bytes(out, message.payload);
  }
  out.push_back(')');
  return out;
}

}  // namespace kestrine
