#pragma once
// Standard output and error the way the proxy writes them: each line in one write, so lines of
// concurrent tasks never interleave; fixed fatal messages for failures of built-in data.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvalis::proxy {

inline void print_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

[[noreturn]] inline void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace orvalis::proxy
