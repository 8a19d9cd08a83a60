/*
 * Table-driven check of valid_utf8: each case pairs bytes with the expected verdict, and a failure
 * reports the case's name.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using orvalis::valid_utf8;

namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

// The limits of each form, and faults placed where the eight-byte ASCII step meets the rest.
TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  // Eight ASCII bytes fill exactly one word of valid_utf8's fast path, so whatever is appended
  // starts at the beginning of the next word.
  const std::string ascii8 = "abcdefgh";
  // In "sequence across a word boundary", the word read at every start up to index 7 contains the
  // lead byte. The fast path therefore fails each time, and bytes are stepped singly until
  // sequence_at sees the two-byte sequence.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"smallest two-byte form", "\xC2\x80", true},
      {"overlong two-byte form", "\xC1\xBF", false},
      {"smallest three-byte form", "\xE0\xA0\x80", true},
      {"overlong three-byte form", "\xE0\x9F\xBF", false},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"first surrogate", "\xED\xA0\x80", false},
      {"smallest four-byte form", "\xF0\x90\x80\x80", true},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte 0xF5", "\xF5\x80\x80\x80", false},
      {"stray continuation byte", "\x80", false},
      {"missing continuation byte", "\xE2\x82x", false},
      {"sequence cut off at the end", "\xE2\x82", false},
      {"bad byte after eight ASCII bytes", ascii8 + "\xFF", false},
      {"bad byte inside the second word", ascii8 + "abc\xFF" + "defg", false},
      {"sequence across a word boundary", "abcdefg\xC3\xA9" + ascii8, true},
      {"sequence cut off after whole words", ascii8 + ascii8 + "\xF0\x9F\x98", false},
      {"long ASCII run then a valid sequence", ascii8 + ascii8 + ascii8 + "\xE2\x82\xAC", true},
  };
  // EXPECT_EQ does not stop the test, so every case runs and each failure carries its name.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.name;
}

}  // namespace
