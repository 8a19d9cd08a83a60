#pragma once
// Hit records: what the proxy keeps of each request it sees.
#include <kestrine/headers.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::proxy {

// A Firebase measurement upload: an https URI (as a tunnel's requests carry, on either HTTP
// version) whose host ends with one of the three Firebase collection hosts (ASCII case
// ignored), on port 443 written or implied, with the path "/a" and no query.
bool is_firebase_upload(std::string_view uri);

// Milliseconds since the Unix epoch from the system clock.
std::uint64_t unix_time_millis();

// Every byte a tab or in 0x20..0x7E.
bool readable_header_text(std::string_view text);

// The text decision for a request body.
struct BodyKind {
  std::string content_type;  // the first Content-Type when readable, else empty
  bool text = false;
  bool sniffed = false;  // no readable Content-Type: `text` was guessed from the bytes
};
BodyKind classify_body(const kestrine::HeaderMap& headers, std::string_view body);

// How `request.body` of a record holds the body; the record says so in `body_encoding`, and the
// interface reads the body by it alone.
enum class BodyEncoding {
  Text,    // the body itself as UTF-8 (or empty, or the invalid-UTF-8 notice)
  Base64,  // the bytes as received, after any codings were undone, in standard base64
  Batch,   // the JSON text of a Firebase measurement batch decoded from the bytes
};
std::string_view body_encoding_name(BodyEncoding encoding);

struct StoredBody {
  std::string text;
  BodyEncoding encoding = BodyEncoding::Text;
};

// What `request.body` of the record holds. `undecoded`: the body's content codings could not be
// undone, so it is recorded as received, in base64.
StoredBody hit_body(std::string_view method, std::string_view uri, const BodyKind& kind,
                    std::string_view body, bool undecoded = false);

struct CapturedRequest {
  std::string body;
  BodyEncoding body_encoding = BodyEncoding::Text;
  std::uint64_t body_length = 0;
  std::string content_type;
  std::string method;
  std::string url;
};

// The record's compact JSON text; `first_ms` gives requestId (whole seconds), `second_ms`
// timeStamp.
std::string serialize_hit_record(const CapturedRequest& request, std::uint64_t first_ms,
                                 std::uint64_t second_ms);

// Builds the record of one request from its head and collected body, reading the clock twice.
std::string make_hit_record(std::string_view method, std::string_view uri,
                            const kestrine::HeaderMap& headers, std::string_view body,
                            bool undecoded = false);

// The record of a request whose body was not kept (larger than the kept-body limit, or
// decoding to more): an empty body with the given length.
std::string make_unkept_hit_record(std::string_view method, std::string_view uri,
                                   const kestrine::HeaderMap& headers, std::uint64_t body_length);

}  // namespace orvalis::proxy
