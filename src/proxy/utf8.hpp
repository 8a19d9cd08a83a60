#pragma once
// The one UTF-8 check for text the proxy passes on: batch text fields and recorded bodies.
#include <string_view>

namespace orvalis::proxy {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace orvalis::proxy
