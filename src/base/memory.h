// Giving the allocator's free memory back to the system after a burst.
//
// glibc's malloc keeps what a burst freed (many near-limit request bodies,
// thousands of waiting calls at once) for the rest of the process: blocks
// it mapped on their own raise its threshold for mapping the next ones, so
// later large blocks come from the heap, and free pages amid a heap stay
// resident. On glibc the process fixes that threshold, so that large blocks
// are always mapped on their own and unmapped when freed, and a returner
// thread hands free heap pages back (malloc_trim) once a burst has freed
// more than a little. Other C libraries (FreeBSD's jemalloc) give memory
// back themselves; there both do nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarnwick::base {

// Blocks of this size and more are mapped on their own (on glibc).
inline constexpr size_t kOwnMappingBytes = 256 * 1024;

// Sets the allocator up for a long-running server (the HTTP server does
// as it starts serving); calls after the first change nothing.
void TuneAllocator();

// The returner's rule, apart from its thread and the allocator: a burst
// shows as one of two rises since the last give-back, of the free bytes over
// their lowest since then (the burst freed what it took; pages given back
// stay counted as free), or of the resident bytes (it took pages given back
// before, or freed and took again, between two looks). Either one, by more
// than `slack`, calls for a give-back. Memory that stays in use makes one
// give-back that finds little, and then counts as the new level.
//
// What the burst's threads still held when it was given back (their
// caches, chunks pinning the pages around them) is freed only as those
// threads end, a while later and in pieces too small to count as a rise:
// so every give-back that a rise called for is followed by one more,
// `follow_up` looks later.
class BurstRule {
 public:
  // `free` and `resident` as the returner starts.
  BurstRule(size_t slack, size_t free, size_t resident, int follow_up = 0)
      : slack_(slack), follow_up_(follow_up), lowest_free_(free), resident_(resident) {}
  // One look: whether to give pages back now.
  bool Look(size_t free, size_t resident);
  // The levels right after a give-back.
  void GaveBack(size_t free, size_t resident);

 private:
  size_t slack_;
  int follow_up_;
  size_t lowest_free_;
  size_t resident_;
  int follow_up_in_ = 0;        // looks until the follow-up; 0: none due
  bool following_up_ = false;  // the give-back Look called for is the follow-up
};

// While it lives, a thread that looks every `period` at the free memory the
// allocator holds and at the process's resident memory, and gives free
// pages back when BurstRule says a burst ended. Only where the allocator
// needs telling (glibc): others give their pages back themselves, and no
// thread is started there.
class MemoryReturner {
 public:
  // `follow_up`: how long after a burst's give-back the one more comes
  // (at least how long the burst's threads may linger).
  MemoryReturner(std::chrono::milliseconds period, size_t slack,
                 std::chrono::milliseconds follow_up = std::chrono::milliseconds(0));
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  void Run(std::chrono::milliseconds period, size_t slack, int follow_up_looks);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::base
