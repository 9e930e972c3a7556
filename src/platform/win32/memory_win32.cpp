#include "platform/memory.h"

#include <windows.h>

namespace platform {

// The Windows heap returns large blocks to the system on its own; compacting
// only coalesces what is left.
void release_free_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace platform
