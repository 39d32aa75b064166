// Giving freed memory back to the system with glibc's allocator.
#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
    ::malloc_trim(0);
}

} // namespace platform
