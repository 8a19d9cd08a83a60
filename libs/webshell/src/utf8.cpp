#include "webshell/utf8.hpp"

namespace webshell {

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    std::size_t k = 1;
    if (len) {
      for (; k < len && i + k < n; ++k) {
        unsigned char b = at(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
      }
    }
    if (len && k == len) {
      out.append(bytes.substr(i, len));
    } else {
      // The longest valid beginning of a sequence counts as one bad character.
      out += replacement;
    }
    i += len && k == len ? len : k;
  }
  return out;
}

std::string Utf8Stream::feed(std::string_view bytes) {
  held_.append(bytes);
  // Hold back a trailing lead byte whose continuation bytes have not all arrived yet.
  std::size_t n = held_.size(), cut = n;
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(held_[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xC0 && need > back) cut = n - back;
    break;
  }
  std::string out = to_valid_utf8(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return out;
}

std::string Utf8Stream::finish() {
  std::string out = to_valid_utf8(held_);
  held_.clear();
  return out;
}

}  // namespace webshell
