#pragma once
// Standard output the way the proxy writes it: each line in one write, so lines of concurrent
// tasks never interleave. Failures of built-in data stop the program with core/fatal.hpp.
#include <cstdio>
#include <string_view>

namespace orvalis::proxy {

// The stream's lock keeps the pieces together without copying a long text into one line first.
inline void print_line(std::string_view prefix, std::string_view text) {
  ::flockfile(stdout);
  ::fwrite_unlocked(prefix.data(), 1, prefix.size(), stdout);
  ::fwrite_unlocked(text.data(), 1, text.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  ::funlockfile(stdout);
}

}  // namespace orvalis::proxy
