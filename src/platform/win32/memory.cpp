#include "platform/memory.hpp"

namespace platform::memory {

// Windows commits heap pages without a fault charge worth a call of its own.
void grow_heap_resident(std::size_t) noexcept {}

}  // namespace platform::memory
