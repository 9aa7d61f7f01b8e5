// What the memory returner (memory.cpp) asks of the system's allocator:
// glibc's on Linux (memory_linux.cpp), which keeps freed pages until told;
// FreeBSD's jemalloc (memory_freebsd.cpp), which returns them itself. Not
// part of the interface of memory.h.
#pragma once

#include <cstddef>

namespace tarnwick::base::detail {

// Whether the allocator keeps freed pages until it is told to give them
// back, so that a returner is worth a thread.
bool AllocatorNeedsTelling();
// The bytes the allocator holds free, or 0 where it cannot tell.
size_t FreeBytes();
// The process's resident bytes, or 0 where it cannot tell.
size_t ResidentBytes();
// Gives the allocator's free pages back to the system.
void GiveBack();

}  // namespace tarnwick::base::detail
