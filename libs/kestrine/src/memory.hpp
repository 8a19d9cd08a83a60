#pragma once
// Hands freed heap memory back to the system after connection churn.
#include <cstddef>

namespace kestrine::detail {

// How often the server checks, and how many closed connections make a release worthwhile.
inline constexpr int memory_upkeep_seconds = 5;
inline constexpr std::size_t memory_upkeep_min_closed = 1;

// Counts TCP connections that have closed; the server's memory upkeep reads the count.
void note_connection_closed() noexcept;

// Whether at least `min_closed` connections have closed since the last time it said so.
bool release_due(std::size_t min_closed) noexcept;

// Gives the allocator's free pages back. After a burst it walks a large heap for milliseconds,
// so it runs off the workers.
void release_freed_memory() noexcept;

}  // namespace kestrine::detail
