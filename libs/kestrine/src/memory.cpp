// glibc keeps the pages of freed chunks inside its arenas: after a burst of tunnels (each holds
// TLS and socket buffers) the process would stay at its peak size for good. The closes are
// counted as they happen; the server's upkeep trims the heap once enough have gone.
#include "memory.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrine::detail {

namespace {
std::atomic<std::size_t> closed_since_release{0};
}

void note_connection_closed() noexcept {
  closed_since_release.fetch_add(1, std::memory_order_relaxed);
}

bool release_due(std::size_t min_closed) noexcept {
  if (closed_since_release.load(std::memory_order_relaxed) < min_closed) return false;
  closed_since_release.store(0, std::memory_order_relaxed);
  return true;
}

void release_freed_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kestrine::detail
