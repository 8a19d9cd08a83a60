/*
 * Builds the JSON record the proxy keeps for each request it sees. make_hit_record runs
 * classify_body, which decides text or binary from a readable Content-Type or by sniffing the
 * bytes, then hit_body, which picks the stored form (empty for non-POST, base64, a decoded
 * Firebase batch as JSON, or UTF-8 text), then clocked_record, which stamps two clock readings and
 * hands everything to serialize_record. That writer lays the keys out by hand in ascending order.
 * make_unkept_hit_record skips the body, and serialize_hit_record takes its times from the caller.
 */
#include "proxy/hit_record.hpp"

#include "core/fatal.hpp"
#include "core/utf8.hpp"
#include "proxy/json_writer.hpp"
#include "proxy/measurement_batch.hpp"

#include <orvalis/settings.hpp>

#include <openssl/evp.h>

#include <charconv>
#include <chrono>

namespace orvalis::proxy {

std::uint64_t unix_time_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to uint64 would give a huge time, so the process stops instead.
  if (since.count() < 0) fatal("System clock is set before 1970");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool readable_header_text(std::string_view text) {
  // Tab is the only control byte let through; DEL (0x7F) and every byte from 0x80 up fail, so
  // classify_body treats a Content-Type with such bytes as absent.
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

namespace {

bool text_like_byte(unsigned char c) {
  // Wider than readable_header_text: LF, FF and CR also count, since text bodies carry line
  // breaks.
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Without a Content-Type: four text-like bytes in a row anywhere make the body text.
bool sniffs_as_text(std::string_view body) {
  // An empty body counts as text, so it is stored as an empty Text body rather than as base64.
  if (body.empty()) return true;
  int run = 0;
  for (unsigned char c : body) {
    // Any other byte resets the run: "\x00ab\x01cd" never reaches four and is binary, while
    // "\x00abcd" reaches four at 'd'.
    run = text_like_byte(c) ? run + 1 : 0;
    if (run == 4) return true;
  }
  return false;
}

std::string base64(std::string_view data) {
  // Sized for padded output: 5 bytes take 4*((5+2)/3) = 8 characters. EVP_EncodeBlock returns the
  // count it wrote without its terminating NUL, and the resize keeps just those.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool is_firebase_upload(std::string_view uri) {
  constexpr std::string_view scheme = "https://";
  // The scheme is compared without regard to ASCII case; a URI shorter than the scheme fails here.
  if (!kestrine::iequals(uri.substr(0, scheme.size()), scheme)) return false;
  uri.remove_prefix(scheme.size());
  const auto slash = uri.find('/');
  if (slash == uri.npos || uri.substr(slash) != "/a") return false;
  std::string_view host = uri.substr(0, slash);
  // An HTTP/1.1 tunnel's requests carry the CONNECT authority with its port; HTTP/2 requests
  // carry the client's :authority, which leaves the default port out.
  if (host.ends_with(":443")) host.remove_suffix(4);
  // A colon that is still there means another port or an IPv6 literal: "h:8443" is refused, while
  // "h:443" has become "h".
  if (host.find(':') != host.npos) return false;
  for (std::size_t i = 0; i < 3; ++i) {  // the first three analytics hosts are Firebase's
    const std::string_view domain = settings::analytics_hosts[i];
    // This is a suffix match, so a subdomain of a listed host counts too.
    if (host.size() >= domain.size() &&
        kestrine::iequals(host.substr(host.size() - domain.size()), domain))
      return true;
  }
  return false;
}

std::string_view body_encoding_name(BodyEncoding encoding) {
  switch (encoding) {
    case BodyEncoding::Text:
      return "text";
    case BodyEncoding::Base64:
      return "base64";
    case BodyEncoding::Batch:
      return "batch";
  }
  // Reached only for a value outside the three enumerators.
  return "text";
}

BodyKind classify_body(const kestrine::HeaderMap& headers, std::string_view body) {
  BodyKind kind;
  auto content_type = headers.get("Content-Type");
  if (content_type && readable_header_text(*content_type)) {
    kind.content_type = std::string(*content_type);
    // The prefix test is case-sensitive and ignores parameters: "text/plain; charset=utf-8" is
    // text, but "Text/Plain" is not.
    kind.text = content_type->starts_with("text/") || content_type->starts_with("application/json");
  } else {
    // A missing or unreadable Content-Type leaves content_type empty and falls back to sniffing.
    kind.sniffed = true;
    kind.text = sniffs_as_text(body);
  }
  return kind;
}

StoredBody hit_body(std::string_view method, std::string_view uri, const BodyKind& kind,
                    std::string_view body, bool undecoded) {
  // Only POST bodies are shown; every other method gets an empty Text body, whatever it carried.
  if (method != "POST") return {};
  if (undecoded) return {base64(body), BodyEncoding::Base64};
  // An upload without a Content-Type is decoded as a batch too: four printable bytes in a row
  // (any event name) would otherwise make it text, and its events would be lost to the user.
  if ((!kind.text || kind.sniffed) && is_firebase_upload(uri)) {
    // A malformed batch is still worth seeing: it falls back to base64 like other binary bodies.
    auto batch = decode_measurement_batch(body);
    // On success the batch's JSON is kept. On a BatchError the code falls through, so a
    // text-classed upload lands in the UTF-8 branch and a binary one in base64.
    if (auto* json = std::get_if<std::string>(&batch))
      return {std::move(*json), BodyEncoding::Batch};
  }
  if (kind.text) {
    if (valid_utf8(body)) return {std::string(body), BodyEncoding::Text};
    // Invalid UTF-8 in a text body is replaced by this notice rather than by base64, so the
    // encoding stays Text.
    return {"Invalid UTF-8 sequence in text data", BodyEncoding::Text};
  }
  return {base64(body), BodyEncoding::Base64};
}

namespace {

// The record's fields as views: the request's own texts are written out without a copy.
struct RecordFields {
  std::string_view body;
  BodyEncoding body_encoding = BodyEncoding::Text;
  std::uint64_t body_length = 0;
  std::string_view content_type;
  std::string_view method;
  std::string_view url;
};

void append_number(std::string& out, std::uint64_t n) {
  // 24 bytes hold any uint64 (20 digits at most), so to_chars cannot fail and its error is
  // ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

// Keys in ascending order at every level, as dump() writes an object.
std::string serialize_record(const RecordFields& request, std::uint64_t first_ms,
                             std::uint64_t second_ms) {
  std::string out;
  // The 256 bytes cover the fixed keys, the numbers and the shorter fields; escaping can still
  // make the string grow.
  out.reserve(request.body.size() + request.url.size() + 256);
  out.append("{\"request\":{\"body\":");
  append_json_string(out, request.body);
  out.append(",\"body_encoding\":");
  append_json_string(out, body_encoding_name(request.body_encoding));
  out.append(",\"body_length\":");
  append_number(out, request.body_length);
  out.append(",\"content_type\":");
  append_json_string(out, request.content_type);
  // Both header lists are always written empty and the response status is always 200; the record
  // carries neither the real headers nor the real status.
  out.append(",\"headers\":[],\"method\":");
  append_json_string(out, request.method);
  out.append(",\"url\":");
  append_json_string(out, request.url);
  out.append("},\"requestId\":");
  // requestId is in whole seconds: a first_ms of 12345 gives 12.
  append_number(out, first_ms / 1000);
  out.append(",\"response\":{\"headers\":[],\"status\":200},\"timeStamp\":");
  append_number(out, second_ms);
  out.append("}");
  return out;
}

std::string clocked_record(const RecordFields& fields) {
  // These are two separate reads: the first feeds requestId and the second timeStamp, and each
  // passes the pre-1970 check.
  std::uint64_t first = unix_time_millis();
  std::uint64_t second = unix_time_millis();
  return serialize_record(fields, first, second);
}

}  // namespace

std::string serialize_hit_record(const CapturedRequest& request, std::uint64_t first_ms,
                                 std::uint64_t second_ms) {
  // Views of the captured strings, so the record is written without copying them.
  return serialize_record({request.body, request.body_encoding, request.body_length,
                           request.content_type, request.method, request.url},
                          first_ms, second_ms);
}

std::string make_hit_record(std::string_view method, std::string_view uri,
                            const kestrine::HeaderMap& headers, std::string_view body,
                            bool undecoded) {
  const BodyKind kind = classify_body(headers, body);
  const StoredBody shown = hit_body(method, uri, kind, body, undecoded);
  // body_length is the size of the collected body, not of the stored form, so a base64 body reads
  // longer than body_length says.
  return clocked_record({shown.text, shown.encoding, body.size(), kind.content_type, method, uri});
}

std::string make_unkept_hit_record(std::string_view method, std::string_view uri,
                                   const kestrine::HeaderMap& headers, std::uint64_t body_length) {
  // Classified with an empty body only to get the readable Content-Type; no bytes are sniffed.
  const BodyKind kind = classify_body(headers, {});
  return clocked_record({{}, BodyEncoding::Text, body_length, kind.content_type, method, uri});
}

}  // namespace orvalis::proxy
