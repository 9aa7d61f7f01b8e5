// glibc's allocator: its free bytes from mallinfo2, the resident size from
// /proc, and malloc_trim to give pages back; a fixed mmap threshold.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "base/memory.h"
#include "base/memory_internal.h"

namespace tarnwick::base {
namespace detail {

bool AllocatorNeedsTelling() { return true; }

size_t FreeBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.fordblks;
}

size_t ResidentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "size resident shared ...", in pages.
  char* end = nullptr;
  (void)std::strtoull(buf, &end, 10);
  unsigned long long pages = std::strtoull(end, nullptr, 10);
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void GiveBack() { ::malloc_trim(0); }

}  // namespace detail

void TuneAllocator() {
  // glibc maps a large block on its own, but after the first such free it
  // raises the threshold to the freed size, and from then on large blocks
  // come from the heap, where the free ones between live small blocks stay
  // resident. A fixed threshold keeps it where it is.
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
  (void)set;
}

}  // namespace tarnwick::base
