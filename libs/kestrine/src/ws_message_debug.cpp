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

}  // namespace

std::string debug_text(const WsMessage& message) {
  std::string out;
  out.reserve(message.payload.size() + 16);
  switch (message.kind) {
    case WsMessage::Kind::Text:
      out += "Text(";
      append_quoted(out, message.payload);
      break;
    case WsMessage::Kind::Binary:
      out += "Binary(";
      append_bytes(out, message.payload);
      break;
    case WsMessage::Kind::Ping:
      out += "Ping(";
      append_bytes(out, message.payload);
      break;
    case WsMessage::Kind::Pong:
      out += "Pong(";
      append_bytes(out, message.payload);
      break;
    case WsMessage::Kind::Close:
      out += "Close(";
      if (message.close_code) {
        out += std::to_string(*message.close_code);
        out += ", ";
        append_quoted(out, message.close_reason);
      } else {
        out += "None";
      }
      break;
    case WsMessage::Kind::Frame:
      out += "Frame(";
      append_bytes(out, message.payload);
      break;
  }
  out.push_back(')');
  return out;
}

}  // namespace kestrine
