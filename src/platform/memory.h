#pragma once
// The process heap as the engine sees it.

namespace platform {

// Hands memory the allocator keeps free back to the system. A large answer
// leaves tens of megabytes behind in the allocator's free lists otherwise,
// for a process that sits in the tray all day.
void release_free_memory();

}  // namespace platform
