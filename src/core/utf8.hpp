#pragma once
// The application's one UTF-8 check: for text the proxy passes on (batch text fields, recorded
// bodies).
#include <string_view>

namespace orvalis {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace orvalis
