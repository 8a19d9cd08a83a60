/*
 * Validates and converts UTF-8 through one shared classifier, sequence_at, which sizes the
 * sequence starting at a non-ASCII byte and says whether it is well formed. valid_utf8 stops at
 * the first invalid sequence and skips ASCII eight bytes at a time. decode_utf8_lossy turns each
 * invalid subpart into one U+FFFD and carries on. encode_utf8 writes code points back without
 * checking them.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace orvalis {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Sequence {
  std::size_t length;  // at least 1
  char32_t code_point;
  bool valid;
};

// The sequence that begins at s[i], a byte of 0x80 or above: a well-formed one, or else its
// maximal invalid subpart.
inline Sequence sequence_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char b = s[i];
  const std::size_t left = n - i;
  // cont tests the bound before reading, so a sequence cut off at the end of the input yields a
  // short invalid length instead of a read past n.
  auto cont = [&](std::size_t k) { return k < left && (s[i + k] & 0xC0) == 0x80; };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so, like a stray continuation byte,
  // they are rejected and consume one byte.
  if (b < 0xC2) return {1, 0, false};  // stray continuation byte or overlong two-byte form
  if (b < 0xE0) {
    if (!cont(1)) return {1, 0, false};
    return {2, (static_cast<char32_t>(b & 0x1F) << 6) | bits(1), true};
  }
  if (b < 0xF0) {
    // No overlong form, no surrogate.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (left < 2 || s[i + 1] < lo || s[i + 1] > hi) return {1, 0, false};
    // A good second byte with a bad third makes the first two bytes one invalid subpart, so lossy
    // decoding emits a single U+FFFD for both.
    if (!cont(2)) return {2, 0, false};
    return {3, (static_cast<char32_t>(b & 0x0F) << 12) | (bits(1) << 6) | bits(2), true};
  }
  if (b < 0xF5) {
    // No overlong form, nothing above U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (left < 2 || s[i + 1] < lo || s[i + 1] > hi) return {1, 0, false};
    if (!cont(2)) return {2, 0, false};
    if (!cont(3)) return {3, 0, false};
    return {4, (static_cast<char32_t>(b & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
            true};
  }
  return {1, 0, false};  // 0xF5 and above begin nothing
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::u32string out;
  // Each step consumes at least one byte, so the output never holds more code points than the
  // input has bytes.
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, n, i);
    out.push_back(seq.valid ? seq.code_point : kReplacement);
    i += seq.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Example: c = 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A zero result means no byte of the word has its top bit set; memcpy avoids an unaligned
      // load.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = sequence_at(s, n, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

}  // namespace orvalis
