#pragma once
// The application's one UTF-8 rule: the check for text the proxy passes on (batch text fields,
// recorded bodies), and the decoding of outside text that may be broken.
#include <string>
#include <string_view>

namespace orvalis {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// Decodes UTF-8, each maximal invalid subpart becoming one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

// Each a Unicode scalar value, as decoding gives them.
std::string encode_utf8(std::u32string_view s);

}  // namespace orvalis
