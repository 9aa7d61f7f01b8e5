#include "base/memory.h"

#include <algorithm>

#ifdef __GLIBC__
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace tarnwick::base {

namespace {

// The bytes the allocator holds free, or 0 where it cannot tell.
size_t FreeBytes() {
#ifdef __GLIBC__
  struct mallinfo2 mi = ::mallinfo2();
  return mi.fordblks;
#else
  return 0;
#endif
}

// The process's resident bytes, or 0 where it cannot tell.
size_t ResidentBytes() {
#ifdef __GLIBC__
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
#else
  return 0;
#endif
}

// Gives the allocator's free pages back to the system.
void GiveBack() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

void TuneAllocator() {
#ifdef __GLIBC__
  // glibc maps a large block on its own, but after the first such free it
  // raises the threshold to the freed size, and from then on large blocks
  // come from the heap, where the free ones between live small blocks stay
  // resident. A fixed threshold keeps it where it is.
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
  (void)set;
#endif
}

MemoryReturner::MemoryReturner(std::chrono::milliseconds period, size_t slack, std::chrono::milliseconds follow_up) {
#ifdef __GLIBC__
  const int looks = period.count() > 0 ? static_cast<int>((follow_up + period - std::chrono::milliseconds(1)) / period)
                                       : 0;
  thread_ = std::thread([this, period, slack, looks] { Run(period, slack, looks); });
#else
  // Nothing to give back by hand: the allocator returns its pages itself.
  (void)period;
  (void)slack;
  (void)follow_up;
#endif
}

MemoryReturner::~MemoryReturner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool BurstRule::Look(size_t free, size_t resident) {
  lowest_free_ = std::min(lowest_free_, free);
  if (free - lowest_free_ > slack_ || resident > resident_ + slack_) return true;
  if (follow_up_in_ > 0 && --follow_up_in_ == 0) {
    following_up_ = true;
    return true;
  }
  return false;
}

void BurstRule::GaveBack(size_t free, size_t resident) {
  lowest_free_ = free;
  resident_ = resident;
  follow_up_in_ = following_up_ ? 0 : follow_up_;
  following_up_ = false;
}

void MemoryReturner::Run(std::chrono::milliseconds period, size_t slack, int follow_up_looks) {
  BurstRule rule(slack, FreeBytes(), ResidentBytes(), follow_up_looks);
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
    if (!rule.Look(FreeBytes(), ResidentBytes())) continue;
    GiveBack();
    rule.GaveBack(FreeBytes(), ResidentBytes());
  }
}

}  // namespace tarnwick::base
