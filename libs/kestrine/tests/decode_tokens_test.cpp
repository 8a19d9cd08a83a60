/*
 * Tests kestrine::content_encoding_tokens, which yields string_view tokens over every
 * Content-Encoding line of a HeaderMap. It takes the last line first, and within a line it takes
 * the comma-separated pieces from right to left. Each piece is trimmed at both ends of ASCII and
 * multi-byte Unicode white space, inner spaces stay, and empty pieces are kept. Tokens view the
 * stored values without copying, and once exhausted the sequence keeps returning nullopt.
 */
#include <kestrine/decode.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrine::HeaderMap;

struct TokenCase {
  const char* what;
  // One entry per header line, in append order.
  std::vector<std::string> content_encoding_lines;
  // The tokens expected, in the order next() yields them.
  std::vector<std::string> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.what; }

class TokenTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTable, SplitsLastLineFirstRightToLeftAndTrims) {
  const TokenCase& c = GetParam();
  HeaderMap headers;
  // A header before the first line and an X-Between line after each one, whose "gzip" value must
  // never show up, check that only Content-Encoding is read.
  headers.append("Content-Type", "text/plain");
  for (const auto& v : c.content_encoding_lines) {
    headers.append("Content-Encoding", v);
    headers.append("X-Between", "gzip");
  }
  std::vector<std::string> got;
  for (std::string_view t : kestrine::content_encoding_tokens(headers)) got.emplace_back(t);
  EXPECT_EQ(got, c.tokens);
}

INSTANTIATE_TEST_SUITE_P(
    ContentEncoding, TokenTable,
    ::testing::Values(
        TokenCase{"none", {}, {}}, TokenCase{"one", {"gzip"}, {"gzip"}},
        TokenCase{
            "two lines, the second with a list", {"gzip", "br, zstd"}, {"zstd", "br", "gzip"}},
        TokenCase{"list in one value", {"br,identity,gzip"}, {"gzip", "identity", "br"}},
        TokenCase{"trailing comma gives an empty piece first", {"gzip,"}, {"", "gzip"}},
        TokenCase{"empty value", {""}, {""}}, TokenCase{"lone comma", {","}, {"", ""}},
        TokenCase{"ASCII white space", {" \tgzip\r\n\v\f , br\t"}, {"br", "gzip"}},
        TokenCase{"inner white space stays", {"g zip"}, {"g zip"}},
        TokenCase{"no-break space, em space, ideographic space",
                  {"\xC2\xA0gzip\xE2\x80\x83",
                   "\xE3\x80\x80"
                   "br \xC2\x85"},
                  {"br", "gzip"}},
        TokenCase{"other multi-byte spaces",
                  {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fzstd"},
                  {"zstd"}},
        // U+200B and U+FEFF are not White_Space.
        TokenCase{"zero-width characters stay",
                  {"\xE2\x80\x8Bgzip\xEF\xBB\xBF"},
                  {"\xE2\x80\x8Bgzip\xEF\xBB\xBF"}},
        // A stray continuation byte or a cut-off sequence is not white space and stops the trim.
        TokenCase{"invalid UTF-8 is not white space",
                  {" \xA0gzip\xC2 ", "\xE3\x80 br"},
                  {"\xE3\x80 br", "\xA0gzip\xC2"}},
        TokenCase{
            "trim stops at the first non-space", {"\xC2\xA0\xC3\xA0 gzip"}, {"\xC3\xA0 gzip"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ContentEncodingTokens, HeaderNameIgnoresCaseAndTokensViewTheValues) {
  HeaderMap headers;
  // The names differ only in case and both count; the order is the order of appending.
  headers.append("content-encoding", "gzip");
  headers.append("CONTENT-ENCODING", " br");
  auto tokens = kestrine::content_encoding_tokens(headers);
  auto first = tokens.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "br");
  // No copies: the token points into the stored value.
  EXPECT_EQ(first->data(), headers.fields()[1].value.data() + 1);
  EXPECT_EQ(tokens.next(), std::optional<std::string_view>("gzip"));
  EXPECT_EQ(tokens.next(), std::nullopt);
  // A call past the end keeps returning nullopt.
  EXPECT_EQ(tokens.next(), std::nullopt);
}

}  // namespace
