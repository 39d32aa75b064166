// Giving freed memory back to the system: after a cycle over a huge index, the allocator would
// otherwise keep the pages the cycle no longer needs.
#pragma once

namespace platform {

// Any thread. Returns the allocator's free pages to the system; cheap when there are none.
void ReleaseFreeMemory();

} // namespace platform
