#pragma once
// Standard output and error the way the proxy writes them: each line in one write, so lines of
// concurrent tasks never interleave; fixed fatal messages for failures of built-in data.
#include <cstdio>
#include <cstdlib>
#include <string>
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

[[noreturn]] inline void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace orvalis::proxy
