// FreeBSD's jemalloc returns freed pages to the system by itself and keeps
// large blocks apart already: nothing to tune and nothing to give back by
// hand, so no returner thread is started.
#include "base/memory.h"
#include "base/memory_internal.h"

namespace tarnwick::base {
namespace detail {

bool AllocatorNeedsTelling() { return false; }
size_t FreeBytes() { return 0; }
size_t ResidentBytes() { return 0; }
void GiveBack() {}

}  // namespace detail

void TuneAllocator() {}

}  // namespace tarnwick::base
