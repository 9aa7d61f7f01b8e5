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

// While it lives, a thread that looks every `period` at the free memory the
// allocator holds and at the process's resident memory, and gives free
// pages back once either rose by more than `slack` bytes since it last did
// (a burst ended). Only where the allocator needs telling (glibc): others
// give their pages back themselves, and no thread is started there.
class MemoryReturner {
 public:
  MemoryReturner(std::chrono::milliseconds period, size_t slack);
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

 private:
  void Run(std::chrono::milliseconds period, size_t slack);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::base
