#include "proxy/hit_record.hpp"

#include "core/app_handle.hpp"
#include "proxy/console.hpp"
#include "proxy/measurement_batch.hpp"

#include <orvalis/settings.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>

namespace orvalis::proxy {

std::string safe_mode_token() {
  std::string token;
  token.reserve(32);
  for (std::string_view piece : settings::safe_mode_token_pieces) token.append(piece);
  return token;
}

const std::array<std::string, 3>& firebase_upload_suffixes() {
  static const std::array<std::string, 3> suffixes = [] {
    std::array<std::string, 3> s;
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = std::string(settings::analytics_hosts[i]) + ":443/a";
    return s;
  }();
  return suffixes;
}

std::uint64_t unix_time_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock is set before 1970");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool readable_header_text(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

namespace {

bool text_like_byte(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Without a Content-Type: four text-like bytes in a row anywhere make the body text.
bool sniffs_as_text(std::string_view body) {
  if (body.empty()) return true;
  int run = 0;
  for (unsigned char c : body) {
    run = text_like_byte(c) ? run + 1 : 0;
    if (run == 4) return true;
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n;
  }
  return true;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_firebase_upload(std::string_view uri) {
  for (const auto& suffix : firebase_upload_suffixes())
    if (uri.ends_with(suffix)) return true;
  return false;
}

// Bytes that are not UTF-8 (a URL can carry them) become U+FFFD instead of failing the dump.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

BodyKind classify_body(const kestrine::HeaderMap& headers, std::string_view body) {
  BodyKind kind;
  auto content_type = headers.get("Content-Type");
  if (content_type && readable_header_text(*content_type)) {
    kind.content_type = std::string(*content_type);
    kind.text = content_type->starts_with("text/") || content_type->starts_with("application/json");
  } else {
    kind.text = sniffs_as_text(body);
  }
  return kind;
}

std::string hit_body(std::string_view method, std::string_view uri, const BodyKind& kind,
                     std::string_view body, bool undecoded) {
  if (method != "POST") return {};
  if (undecoded) return base64(body);
  if (kind.text) {
    if (valid_utf8(body)) return std::string(body);
    return "Invalid UTF-8 sequence in text data";
  }
  if (is_firebase_upload(uri)) {
    // A malformed batch is still worth seeing: it falls back to base64 like other binary bodies.
    auto batch = decode_measurement_batch(body);
    if (auto* json = std::get_if<std::string>(&batch)) return std::move(*json);
  }
  return base64(body);
}

std::string serialize_hit_record(const CapturedRequest& request, std::uint64_t first_ms,
                                 std::uint64_t second_ms) {
  nlohmann::json record = {
      {"request",
       {{"body", request.body},
        {"body_length", request.body_length},
        {"content_type", request.content_type},
        {"headers", nlohmann::json::array()},
        {"method", request.method},
        {"url", request.url}}},
      {"requestId", first_ms / 1000},
      {"response", {{"headers", nlohmann::json::array()}, {"status", 200}}},
      {"timeStamp", second_ms},
  };
  return dump(record);
}

std::string make_hit_record(std::string_view method, std::string_view uri,
                            const kestrine::HeaderMap& headers, std::string_view body,
                            bool undecoded) {
  BodyKind kind = classify_body(headers, body);
  CapturedRequest captured;
  captured.body = hit_body(method, uri, kind, body, undecoded);
  captured.body_length = body.size();
  captured.content_type = std::move(kind.content_type);
  captured.method = std::string(method);
  captured.url = std::string(uri);
  std::uint64_t first = unix_time_millis();
  std::uint64_t second = unix_time_millis();
  return serialize_hit_record(captured, first, second);
}

std::string serialize_proxy_event(std::string_view event_id, std::string_view data) {
  nlohmann::ordered_json event;
  event["event_id"] = event_id;
  event["data"] = data;
  return dump(event);
}

std::string started_event_data(std::uint16_t port) {
  return dump(nlohmann::json{{"port", std::to_string(port)}});
}

std::string serialize_command_response(const CommandResponse& response) {
  nlohmann::ordered_json j;
  j["cmd"] = response.cmd;
  j["status"] = response.status;
  j["message"] = response.message;
  return dump(j);
}

bool emit_proxy_event(std::string_view event_id, std::string_view data) {
  auto handle = APP_HANDLE.get();
  if (!handle) fatal("AppHandle not set");
  return handle->emit("proxy-event", serialize_proxy_event(event_id, data));
}

}  // namespace orvalis::proxy
