/*
 * Runs a thread that, every period, reads the allocator's free bytes and the process's resident
 * bytes, gives pages back when BurstRule says so, then records the new levels in the rule. Only
 * stop_, guarded by mu_, is shared with the destructor, which sets it and wakes the wait so Run
 * returns before the join.
 */
#include "base/memory.h"

#include <algorithm>

#include "base/memory_internal.h"

namespace tarnwick::base {

MemoryReturner::MemoryReturner(std::chrono::milliseconds period, size_t slack, std::chrono::milliseconds follow_up) {
  // Where the allocator returns its pages itself, nothing is left to do.
  if (!detail::AllocatorNeedsTelling()) return;
  // The follow-up delay is rounded up to whole looks: a 250 ms period and a 600 ms follow-up give
  // (600 + 249) / 250 = 3 looks.
  const int looks = period.count() > 0 ? static_cast<int>((follow_up + period - std::chrono::milliseconds(1)) / period)
                                       : 0;
  thread_ = std::thread([this, period, slack, looks] { Run(period, slack, looks); });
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
  // After the min, lowest_free_ is at most free, so the unsigned difference cannot wrap.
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
  BurstRule rule(slack, detail::FreeBytes(), detail::ResidentBytes(), follow_up_looks);
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [this] { return stop_; })) {
    if (!rule.Look(detail::FreeBytes(), detail::ResidentBytes())) continue;
    detail::GiveBack();
    rule.GaveBack(detail::FreeBytes(), detail::ResidentBytes());
  }
}

}  // namespace tarnwick::base
