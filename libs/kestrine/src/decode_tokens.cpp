#include <kestrine/decode.hpp>

#include <array>

namespace kestrine {

namespace {

// The UTF-8 forms of every character with the Unicode White_Space property. Each is a complete
// sequence starting with a lead byte, so matching it at either end of a piece never splits a
// character; bytes that are not valid UTF-8 match none of them and stop the trim.
constexpr std::array<std::string_view, 25> white_space = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",         "\x20",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000 to U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

std::size_t leading_space(std::string_view s) {
  for (auto ws : white_space)
    if (s.starts_with(ws)) return ws.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (auto ws : white_space)
    if (s.ends_with(ws)) return ws.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

ContentEncodingTokens::ContentEncodingTokens(const HeaderMap& headers)
    : first_(headers.fields().data()), cursor_(first_ + headers.fields().size()) {}

std::optional<std::string_view> ContentEncodingTokens::next() {
  while (!splitting_) {
    if (cursor_ == first_) return std::nullopt;
    --cursor_;
    if (iequals(cursor_->name, "content-encoding")) {
      rest_ = cursor_->value;
      splitting_ = true;
    }
  }
  std::string_view piece;
  if (auto comma = rest_.rfind(','); comma != std::string_view::npos) {
    piece = rest_.substr(comma + 1);
    rest_ = rest_.substr(0, comma);
  } else {
    piece = rest_;
    splitting_ = false;
  }
  return trim(piece);
}

}  // namespace kestrine
