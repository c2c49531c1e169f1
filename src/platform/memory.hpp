#pragma once
// The process's own heap.
#include <cstddef>

namespace platform::memory {

// Grows the heap by `bytes` at once, kept for the allocations that follow, and makes it resident
// in one call. Where the system charges a fault for each page a process first touches, a short
// process that will use that much is faster so. Best effort: nothing happens where it cannot be.
void grow_heap_resident(std::size_t bytes) noexcept;

}  // namespace platform::memory
