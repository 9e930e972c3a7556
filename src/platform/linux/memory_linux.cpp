/*
 * Returns freed heap memory to the kernel.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// The 0 keeps no spare heap top.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace platform
