#pragma once
// The allocator's per-thread caches keep freed blocks scattered across the worker threads, so
// after a burst of connections the heap cannot shrink back: resident memory creeps up with
// every burst. They can only be turned off before the process starts, hence a restart of the
// process image with the setting added to the caller's own.

#include <optional>
#include <string>

namespace orvalis {

// GLIBC_TUNABLES with the thread caches off, given its current value (null when unset); nothing
// when the caller already chose a cache size.
std::optional<std::string> tunables_without_thread_caches(const char* current);

// Call first in main. Re-executes the process once with the allocator's thread caches off,
// keeping any tunables the caller set. Returns (and the process goes on as it is) once the
// setting is in place or when the restart is not possible.
void start_without_thread_caches(char** argv);

}  // namespace orvalis
