#include <gtest/gtest.h>
#include <webshell/utf8.hpp>

namespace {

using webshell::to_valid_utf8;
using webshell::Utf8Stream;

TEST(Utf8Stream, CharactersSplitAcrossReadsArriveWhole) {
  const std::string text = "Grüße ✓ 😀 end";
  // Every split point, so each multi-byte character is cut at every byte once.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Stream s;
    std::string a = s.feed(std::string_view(text).substr(0, cut));
    std::string b = s.feed(std::string_view(text).substr(cut));
    EXPECT_EQ(a + b + s.finish(), text) << cut;
    EXPECT_EQ(to_valid_utf8(a), a) << "a chunk is valid on its own, cut " << cut;
  }
}

TEST(Utf8Stream, BytesThatAreNoTextBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xc3", "a\xEF\xBF\xBD"},    // cut off at the end
      {"\xc3(", "\xEF\xBF\xBD("},    // lead byte without its continuation
      {"\xe2\x9c", "\xEF\xBF\xBD"},  // one maximal beginning, one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not text
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out);

  Utf8Stream s;
  EXPECT_EQ(s.feed("ok \xe2\x9c"), "ok ");
  EXPECT_EQ(s.finish(), "\xEF\xBF\xBD") << "a character the stream never finished";
}

}  // namespace
