#pragma once
// The program's one way to stop on a fault that leaves nothing sound to go on with.
#include <string_view>

namespace orvalis {

// Flushes standard output (so the lines before stay in order), writes `message` and a newline
// to standard error, and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace orvalis
