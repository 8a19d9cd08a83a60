#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orvalis {

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;  // stray continuation byte or overlong two-byte form
    if (c < 0xE0) {
      if (n - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (n - i < 3 || !cont(1) || !cont(2)) return false;
      unsigned char c1 = s[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))
        return false;  // overlong, surrogate
      i += 3;
    } else if (c < 0xF5) {
      if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      unsigned char c1 = s[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
        return false;  // overlong, > U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace orvalis
