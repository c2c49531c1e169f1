#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform::memory {

void grow_heap_resident(std::size_t bytes) noexcept {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  if (bytes == 0 || bytes > INT_MAX / 4) return;
  // A block this size comes from the heap, not a mapping of its own, and once freed it stays at
  // the heap's top for the allocations that follow instead of going back to the system.
  const int limit = static_cast<int>(bytes * 2);
  if (mallopt(M_MMAP_THRESHOLD, limit) == 0 || mallopt(M_TRIM_THRESHOLD, limit * 2) == 0) return;
  void* volatile block = std::malloc(bytes);
  std::free(block);
  // The main heap is one range ending at the break, `arena` bytes long. Only its first `bytes` are
  // made resident: the heap grows by more than was asked (the top pad), and a page made resident
  // that the process never uses is time lost.
  const struct mallinfo2 info = mallinfo2();
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (info.arena == 0 || info.arena > end || page == 0) return;
  const std::uintptr_t start = (end - info.arena) & ~(page - 1);
  const std::uintptr_t stop = std::min<std::uintptr_t>(end, start + bytes);
  // Refused by a kernel before 5.14: the pages then fault in one by one, as before.
  (void)madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
#else
  (void)bytes;
#endif
}

}  // namespace platform::memory
