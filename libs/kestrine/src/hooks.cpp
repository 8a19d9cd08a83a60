/*
 * Formats WebSocket messages as one debug line and supplies the default HTTP error response. A
 * Text payload is printed quoted and escaped, cut to 4096 bytes at a UTF-8 boundary. Close shows
 * its code and reason, and every other kind lists up to 256 byte values in brackets. Each form
 * ends with a count of what was left out. handle_error turns an upstream timeout into a 504 with a
 * plain-text note, and any other failure into a 502 with only the status set.
 */
#include <kestrine/hooks.hpp>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdio>

namespace kestrine {

namespace {

// What the line shows of a large message: each byte costs up to five characters in the bracket
// form, so a message of many megabytes would print several times its size.
constexpr std::size_t shown_bytes = 256;
constexpr std::size_t shown_text = 4096;

// Adds nothing when nothing was left out, so a message shown in full has no suffix.
void append_more(std::string& out, std::size_t more, std::string_view unit) {
  if (!more) return;
  out += " ... ";
  out += std::to_string(more);
  out += unit;
}

// Bytes 0x80 and above count as plain, so UTF-8 passes through unchanged; the quote and the
// backslash need escapes.
bool plain(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '"' && c != '\\'; }

void append_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Runs of characters that stand for themselves go in at once.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    i = run + 1;
    const auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      }
    }
  }
  out.push_back('"');
}

void append_bytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  const std::size_t shown = std::min(bytes.size(), shown_bytes);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  // With 300 bytes, the 256 values end in "," and then " ... 44 more]".
  if (shown < bytes.size()) out += ",";
  append_more(out, bytes.size() - shown, " more");
  out.push_back(']');
}

// The start of a long text, cut where no UTF-8 sequence is split.
std::string_view text_shown(std::string_view text) {
  if (text.size() <= shown_text) return text;
  std::size_t n = shown_text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string_view kind_name(WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::Text:
      return "Text";
    case WsMessage::Kind::Binary:
      return "Binary";
    case WsMessage::Kind::Ping:
      return "Ping";
    case WsMessage::Kind::Pong:
      return "Pong";
    case WsMessage::Kind::Close:
      return "Close";
    case WsMessage::Kind::Frame:
      break;
  }
  return "Frame";
}

}  // namespace

std::string debug_text(const WsMessage& message) {
  std::string out(kind_name(message.kind));
  out.push_back('(');
  if (message.kind == WsMessage::Kind::Text) {
    auto shown = text_shown(message.payload);
    append_quoted(out, shown);
    append_more(out, message.payload.size() - shown.size(), " more bytes");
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

boost::asio::awaitable<Response> HttpHooks::handle_error(RequestContext, UpstreamError error) {
  Response r;
  r.status = 502;
  // Only a timeout gets its own status and message; every other upstream failure stays a 502.
  if (error.code == boost::asio::error::timed_out) {
    r.status = 504;
    r.headers.append("content-type", "text/plain; charset=utf-8");
    r.body = Body::from_string("The server did not answer in time.\n");
  }
  co_return r;
}

}  // namespace kestrine
