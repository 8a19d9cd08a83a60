/*
 * Prints with an explicit length, since a string_view need not be NUL-terminated, then aborts.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvalis {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace orvalis
