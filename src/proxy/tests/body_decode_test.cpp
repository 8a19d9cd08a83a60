#include "proxy/body_decode.hpp"

#include "../../../libs/kestrine/tests/fixtures/decode/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrine::Body;
using kestrine::HeaderField;
using kestrine::HeaderMap;
using kestrine::testing::read_body;

const std::string kPlain = "{\"events\":[{\"name\":\"screen_view\"}]}";

struct BodyStep {
  const char* what;
  std::vector<HeaderField> headers;
  bool gzipped;                    // the body is kPlain through gzip, else kPlain itself
  std::vector<HeaderField> after;  // the headers the step leaves
  bool same_body;                  // the very body object goes on
  bool decode_error;
};

void PrintTo(const BodyStep& c, std::ostream* os) { *os << c.what; }

class BodyStepTable : public ::testing::TestWithParam<BodyStep> {};

TEST_P(BodyStepTable, HeadersAndBodyAfterTheStep) {
  const BodyStep& c = GetParam();
  static const std::string gzipped = kestrine::testing::run_tool("gzip -c", kPlain);
  kestrine::Request request;
  for (const auto& f : c.headers) request.headers.append(f.name, f.value);
  request.body = Body::from_string(c.gzipped ? gzipped : kPlain);
  const auto* source = request.body.source();

  auto error = orvalis::proxy::decode_message_body(request);

  EXPECT_EQ(error.has_value(), c.decode_error);
  if (error) {
    EXPECT_EQ(error->kind(), kestrine::ProxyError::Kind::Decode);
  }
  std::vector<std::pair<std::string, std::string>> got, want;
  for (const auto& f : request.headers) got.emplace_back(f.name, f.value);
  for (const auto& f : c.after) want.emplace_back(f.name, f.value);
  EXPECT_EQ(got, want);
  EXPECT_EQ(request.body.source() == source, c.same_body);
  auto out = read_body(request.body);
  EXPECT_FALSE(out.error);
  if (c.decode_error) {
    EXPECT_EQ(out.data, "") << "the body is gone";
  } else {
    EXPECT_EQ(out.data, c.gzipped && c.same_body ? gzipped : kPlain);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DecodeMessageBody, BodyStepTable,
    ::testing::Values(
        BodyStep{"no coding: nothing changes",
                 {{"Content-Length", "37"}, {"Content-Type", "application/json"}},
                 false,
                 {{"Content-Length", "37"}, {"Content-Type", "application/json"}},
                 true,
                 false},
        BodyStep{"gzip with a length: decoded, both headers gone",
                 {{"Content-Encoding", "gzip"}, {"Content-Length", "57"}, {"X-A", "1"}},
                 true,
                 {{"X-A", "1"}},
                 false,
                 false},
        BodyStep{"gzip declared empty: only the length goes",
                 {{"content-encoding", "gzip"}, {"content-length", "0"}},
                 true,
                 {{"content-encoding", "gzip"}},
                 true,
                 false},
        BodyStep{"a length of 00 is not the empty mark",
                 {{"Content-Encoding", "gzip"}, {"Content-Length", "00"}},
                 true,
                 {},
                 false,
                 false},
        BodyStep{"gzip without a length", {{"Content-Encoding", "gzip"}}, true, {}, false, false},
        BodyStep{"identity: both headers gone, same body",
                 {{"Content-Length", "37"}, {"Content-Encoding", "identity"}},
                 false,
                 {},
                 true,
                 false},
        BodyStep{
            "every length line goes",
            {{"Content-Length", "37"}, {"Content-Encoding", "identity"}, {"Content-Length", "37"}},
            false,
            {},
            true,
            false},
        BodyStep{"unsupported coding: Decode, the body is gone",
                 {{"Content-Encoding", "compress"}, {"Content-Length", "37"}},
                 false,
                 {{"Content-Encoding", "compress"}},
                 false,
                 true}));

TEST(DecodeMessageBody, WorksOnResponsesAlike) {
  static const std::string coded = kestrine::testing::run_tool("brotli -c", kPlain);
  kestrine::Response response;
  response.headers.append("Content-Encoding", "br");
  response.headers.append("Content-Length", std::to_string(coded.size()));
  response.body = Body::from_string(coded);
  EXPECT_FALSE(orvalis::proxy::decode_message_body(response));
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(read_body(response.body).data, kPlain);
}

}  // namespace
