/*
 * Exercises the hit-record pipeline from raw request to emitted event. classify_body decides
 * whether a body is text, either from the first Content-Type field or, when that is absent or
 * unreadable, by sniffing the bytes. hit_body then picks the stored form of the body from the
 * method, the target and that decision. make_hit_record and serialize_hit_record turn a request
 * into the JSON text of a hit. The proxy-event helpers wrap such payloads and send them through
 * the app handle. A last check ties safe_mode_token to the settings file.
 */
#include "proxy/hit_record.hpp"
#include "proxy/proxy_event.hpp"

#include "core/app_handle.hpp"
#include "proxy/control.hpp"
#include "support/proxy_stack.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

using namespace orvalis::proxy;

namespace {

// An unrelated Accept field goes first, so classify_body has to find Content-Type among other
// fields; nullopt leaves Content-Type out, which is what sends classification to sniffing.
kestrine::HeaderMap content_type(std::optional<std::string> value) {
  kestrine::HeaderMap h;
  h.append("Accept", "*/*");
  if (value) h.append("Content-Type", *value);
  return h;
}

// One row: the Content-Type value (nullopt for no field), the body, the content type classify_body
// should report (empty when the header was not used) and the expected text flag.
struct KindCase {
  const char* name;
  std::optional<std::string> header;
  std::string body;
  std::string content_type;
  bool text;
};

// The rows pin these rules. A readable header decides alone, whatever the body holds, and its
// prefixes match case-sensitively, with tab allowed. A header with a control or non-ASCII byte is
// reported as empty and sniffing decides. With sniffing, an empty body is text, and otherwise a
// run of four readable bytes is needed: "ab\tc" passes, while "abc" is too short. CR, LF, form
// feed and space count as readable; vertical tab and DEL break a run.
TEST(HitRecordTextDecision, FollowsContentTypeOrSniffsTheBody) {
  const KindCase cases[] = {
      {"text prefix", "text/plain", "\xff\x00", "text/plain", true},
      {"json with parameters", "application/json; charset=utf-8", "",
       "application/json; charset=utf-8", true},
      {"prefixes are case-sensitive", "Text/plain", "hello", "Text/plain", false},
      {"form data is not text", "application/x-www-form-urlencoded", "a=1&b=2",
       "application/x-www-form-urlencoded", false},
      {"tab is readable", "text/plain;\tq=1", "x", "text/plain;\tq=1", true},
      {"unreadable header sniffs", std::string("text/\x01plain"), "abcd", "", true},
      {"non-ASCII header sniffs", std::string("text/pl\xc3\xa9"), "ab", "", false},
      {"no header, empty body", std::nullopt, "", "", true},
      {"no header, three bytes", std::nullopt, "abc", "", false},
      {"no header, four printable among binary", std::nullopt,
       std::string("\x01\x02"
                   "ab\tc"
                   "\xff",
                   7),
       "", true},
      {"no header, runs broken by vertical tab", std::nullopt,
       std::string("\x00"
                   "ab\x0b"
                   "cd\x00",
                   7),
       "", false},
      {"no header, line ends and form feed count", std::nullopt, std::string("\x00\r\n\f \x00", 6),
       "", true},
      {"no header, DEL does not count", std::nullopt,
       "ab\x7f"
       "cd",
       "", false},
  };
  // SCOPED_TRACE tags any failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyKind kind = classify_body(content_type(c.header), c.body);
    EXPECT_EQ(kind.content_type, c.content_type);
    EXPECT_EQ(kind.text, c.text);
  }
}

// Both names differ only in case and the first appended wins, so lookup ignores case and takes the
// first value; octet-stream thus makes "hello" non-text.
TEST(HitRecordTextDecision, UsesTheFirstContentType) {
  kestrine::HeaderMap h;
  h.append("content-type", "application/octet-stream");
  h.append("Content-Type", "text/plain");
  EXPECT_FALSE(classify_body(h, "hello").text);
  EXPECT_EQ(classify_body(h, "hello").content_type, "application/octet-stream");
}

// One row: the method, the target, the text flag handed to hit_body, the raw body, the undecoded
// flag and the stored text expected.
struct BodyCase {
  const char* name;
  std::string method;
  std::string uri;
  bool text;
  std::string body;
  bool undecoded;
  std::string expected;
};

// The rules pinned here: only an exact "POST" keeps a body. Text that is valid UTF-8 is stored as
// is, and cut-off, overlong, surrogate or out-of-range sequences are replaced by the fixed message
// in `invalid`. Non-text is padded base64, and empty gives empty. An undecoded body goes to base64
// even when classed as text. An upload target with a query or another port is handled like any
// other URL, and a batch that fails to parse falls back to base64.
TEST(HitRecordBody, DependsOnMethodTextAndTarget) {
  const std::string invalid = "Invalid UTF-8 sequence in text data";
  const BodyCase cases[] = {
      {"GET keeps no body", "GET", "/x", true, "payload", false, ""},
      {"method is case-sensitive", "post", "/x", true, "payload", false, ""},
      {"text as is", "POST", "/x", true, "h\xc3\xa9llo \xf0\x9f\x98\x80", false,
       "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"cut-off sequence", "POST", "/x", true, "ok\xe2\x82", false, invalid},
      {"overlong form", "POST", "/x", true, "\xc0\xaf", false, invalid},
      {"surrogate", "POST", "/x", true, "\xed\xa0\x80", false, invalid},
      {"above U+10FFFF", "POST", "/x", true, "\xf4\x90\x80\x80", false, invalid},
      {"binary in base64", "POST", "/x", false, "abc", false, "YWJj"},
      {"base64 is padded", "POST", "/x", false, std::string("\x00\xff", 2), false, "AP8="},
      {"empty binary", "POST", "/x", false, "", false, ""},
      {"undecoded text still base64", "POST", "/x", true, "text", true, "dGV4dA=="},
      {"upload with query is no batch", "POST", "https://app-measurement.com:443/a?x=1", false,
       "abc", false, "YWJj"},
      {"upload on other port is no batch", "POST", "https://app-measurement.com:8443/a", false,
       "abc", false, "YWJj"},
      {"malformed batch in base64", "POST", "https://app-measurement.com:443/a", false, "\xff\xff",
       false, "//8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content type is left empty, so only the text flag steers hit_body.
    BodyKind kind{"", c.text};
    EXPECT_EQ(hit_body(c.method, c.uri, kind, c.body, c.undecoded).text, c.expected);
  }
}

// Scheme and host compare case-insensitively and subdomains match. The port must be absent (as on
// HTTP/2) or 443, the scheme https, and the path exactly "/a" with no query or trailing slash. A
// listed name counts only as the whole host, not as the start of a longer host or as part of a
// path.
TEST(HitRecordBody, UploadsAreKnownByHostPortAndPathOnBothHttpVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"https://app-measurement.com:443/a", true},
      {"https://app-analytics-services.com:443/a", true},
      {"https://app-analytics-services-att.com/a", true},  // HTTP/2: no port in :authority
      {"https://region1.app-measurement.com/a", true},
      {"https://Region1.APP-Measurement.COM:443/a", true},
      {"HTTPS://app-measurement.com/a", true},
      {"https://app-measurement.com:8443/a", false},
      {"https://app-measurement.com:443/a?x=1", false},
      {"https://app-measurement.com/a/", false},
      {"https://app-measurement.com/A", false},
      {"http://app-measurement.com/a", false},
      {"https://app-measurement.com.example.org/a", false},
      {"https://example.org/app-measurement.com/a", false},
      {"/a", false},
  };
  // The URI is streamed into the failure message, since this loop has no SCOPED_TRACE.
  for (const auto& [uri, upload] : cases) EXPECT_EQ(is_firebase_upload(uri), upload) << uri;
}

// The one table of how a body is stored, which the interface's tests read too.
TEST(HitRecordBody, StorageFollowsTheSharedTable) {
  // ORVALIS_SOURCE_DIR is a string literal joined with the relative path at compile time.
  const auto doc = nlohmann::json::parse(
      orvalis::test::read_file(ORVALIS_SOURCE_DIR "/tests/fixtures/body-storage.json"));
  for (const auto& c : doc.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    kestrine::HeaderMap h;
    // A content_type that is not a string in the fixture means the request has no Content-Type
    // field.
    if (c.at("content_type").is_string())
      h.append("Content-Type", c.at("content_type").get<std::string>());
    const std::string b64 = c.at("body_base64");
    // EVP_DecodeBlock writes 3 bytes per 4 input characters, so size/4*3 always fits.
    std::string body(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    // A negative result means the fixture's base64 is malformed.
    ASSERT_GE(n, 0);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped per '=': "AP8=" decodes
    // to 3 bytes, less 1, leaving 2.
    body.resize(static_cast<std::size_t>(n) - std::count(b64.begin(), b64.end(), '='));
    const std::string method = c.at("method"), url = c.at("url");
    // The record text is parsed back so that single fields can be compared.
    auto record = nlohmann::json::parse(make_hit_record(method, url, h, body, c.at("undecoded")));
    EXPECT_EQ(record["request"]["body_encoding"], c.at("body_encoding"));
    EXPECT_EQ(record["request"]["body"], c.at("stored"));
    // body_length is always the raw byte count, whatever form the body was stored in.
    EXPECT_EQ(record["request"]["body_length"], body.size());
  }
}

TEST(HitRecordText, KeysAscendAndStringsAreEscapedMinimally) {
  CapturedRequest r;
  r.body = std::string("q\"b\\n\n\t\x01\x1f\x7f \xc3\xa9/\x00", 15);
  r.body_length = 7;
  r.content_type = "text/plain";
  r.method = "POST";
  r.url = "http://example.test/a?b=c";
  EXPECT_EQ(serialize_hit_record(r, 1700000000999, 1700000001002),
            "{\"request\":{\"body\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f "
            "\xc3\xa9/\\u0000\",\"body_encoding\":\"text\",\"body_length\":7,"
            "\"content_type\":\"text/plain\",\"headers\":[],\"method\":\"POST\","
            "\"url\":\"http://example.test/a?b=c\"},\"requestId\":1700000000,"
            "\"response\":{\"headers\":[],\"status\":200},\"timeStamp\":1700000001002}");
}

// An invalid byte in the URL is replaced by a three-byte sequence instead of making serialization
// throw.
TEST(HitRecordText, BytesThatAreNotUtf8InTheUrlDoNotFail) {
  CapturedRequest r;
  r.method = "GET";
  r.url =
      "/a\xff"
      "b";
  std::string text = serialize_hit_record(r, 0, 0);
  EXPECT_NE(text.find("\"url\":\"/a\xef\xbf\xbd"
                      "b\""),
            std::string::npos)
      << text;
}

// requestId and timeStamp come from separate clock readings, in seconds and milliseconds. The id's
// reading is no later than the timestamp's, which gives the bounds checked below.
TEST(HitRecordText, MadeFromTheRequestWithTwoClockReadings) {
  kestrine::HeaderMap h;
  h.append("Content-Type", "application/json");
  std::uint64_t before = unix_time_millis();
  std::string text = make_hit_record("POST", "http://h.test/p", h, "{\"a\":1}");
  std::uint64_t after = unix_time_millis();

  auto j = nlohmann::json::parse(text);
  std::uint64_t id = j["requestId"], ts = j["timeStamp"];
  EXPECT_GE(id, before / 1000);
  EXPECT_LE(id, ts / 1000);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // With the clock-dependent keys removed, the rest must match exactly; nlohmann's default object
  // keeps keys sorted, so dump order is stable.
  j.erase("requestId");
  j.erase("timeStamp");
  EXPECT_EQ(j.dump(),
            "{\"request\":{\"body\":\"{\\\"a\\\":1}\",\"body_encoding\":\"text\",\"body_length\":7,"
            "\"content_type\":"
            "\"application/json\",\"headers\":[],\"method\":\"POST\",\"url\":\"http://h.test/p\"},"
            "\"response\":{\"headers\":[],\"status\":200}}");
}

// Unlike hit records, these keep their own field order: event_id before data, and cmd, status,
// message. The nested data is a JSON string, so its quotes are escaped. The port is rendered as a
// string, and a negative status or empty message passes through.
TEST(ProxyEventPayloads, KeepTheirFieldOrder) {
  EXPECT_EQ(serialize_proxy_event("hit", "{\"a\":\"b\"}"),
            "{\"event_id\":\"hit\",\"data\":\"{\\\"a\\\":\\\"b\\\"}\"}");
  EXPECT_EQ(started_event_data(7777), "{\"port\":\"7777\"}");
  EXPECT_EQ(started_event_data(7789), "{\"port\":\"7789\"}");
  EXPECT_EQ(serialize_command_response({"safe_mode", 200, "success"}),
            "{\"cmd\":\"safe_mode\",\"status\":200,\"message\":\"success\"}");
  EXPECT_EQ(serialize_command_response({"x", -5, ""}),
            "{\"cmd\":\"x\",\"status\":-5,\"message\":\"\"}");
}

TEST(ProxyEventDeathTest, UnsetAppHandleStopsTheProcess) {
  // The threadsafe style re-runs this test in a fresh process, so no handle set by another test is
  // present when emit_proxy_event runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(emit_proxy_event("hit", "{}"), "AppHandle not set");
}

TEST(ProxyEvent, GoesOutAsProxyEventThroughTheAppHandle) {
  // The recording handle is shared and may hold events from earlier tests, hence the clear before
  // counting.
  auto handle = orvalis::test::recording_app_handle();
  handle->clear();
  EXPECT_TRUE(emit_proxy_event("started", started_event_data(7778)));
  auto events = handle->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "proxy-event");
  EXPECT_EQ(events[0].payload_json,
            "{\"event_id\":\"started\",\"data\":\"{\\\"port\\\":\\\"7778\\\"}\"}");
}

// The expected token is read from settings.json, and the running executable's own image is
// searched for the whole string.
TEST(SafeModeToken, IsTheUserInterfacesValueYetStandsNowhereWhole) {
  auto settings =
      nlohmann::json::parse(orvalis::test::read_file(ORVALIS_SOURCE_DIR "/config/settings.json"));
  const std::string expected = settings["safe_mode_token"];
  EXPECT_EQ(safe_mode_token(), expected);
  // This program links the proxy code: the token's text must not be in it.
  EXPECT_EQ(orvalis::test::read_file("/proc/self/exe").find(expected), std::string::npos);
}

}  // namespace
