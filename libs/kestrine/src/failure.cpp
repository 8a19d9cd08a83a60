/*
 * Standard error is flushed explicitly, so the message is out before abort ends the process.
 */
#include "failure.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrine::detail {

void fatal(const char* message) noexcept {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrine::detail
