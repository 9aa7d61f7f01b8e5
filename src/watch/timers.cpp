/*
 * Runs callbacks at their deadlines on one thread for the whole process. Entries sit in due_,
 * keyed by deadline then id, so the earliest comes first and equal deadlines run in id order;
 * when_ maps each id back to its deadline so Cancel can rebuild the key. After and Cancel edit
 * both maps under mu_. Run sleeps on cv_ until the earliest deadline or a notification, then
 * removes every due callback and runs them outside the lock. Stop drops what is pending and joins
 * the thread.
 */
#include "watch/timers.h"

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick::watch {

namespace {

// The process's timers once started. Never destroyed: a wait may still end
// while the process exits, after they stopped.
std::atomic<Timers*> process_timers{nullptr};

}  // namespace

// The thread is started before the pointer is published, so StopProcess only ever finds timers
// with a thread to join.
Timers& Timers::Process() {
  static Timers* timers = [] {
    auto* t = new Timers();
    t->thread_ = std::thread([t] { t->Run(); });
    process_timers.store(t);
    return t;
  }();
  return *timers;
}

void Timers::StopProcess() {
  // Does nothing when Process was never called.
  if (Timers* t = process_timers.load()) t->Stop();
}

void Timers::Stop() {
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> dropped;  // destroyed unlocked
  {
    std::lock_guard lock(mu_);
    // A second Stop returns here, so the thread is joined once.
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(due_);
    when_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

Timers::Id Timers::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  bool first = false;
  Id id;
  {
    std::lock_guard lock(mu_);
    // Ids advance even while stopping, so they stay unique and nonzero; an id returned after Stop
    // matches no entry.
    id = next_++;
    if (stopping_) return id;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    when_.emplace(id, at);
    // True only when the new entry sorts first, meaning the thread's current sleep is too long.
    first = due_.begin()->first.second == id;
  }
  // Only a new earliest deadline changes how long the thread sleeps.
  if (first) cv_.notify_one();
  return id;
}

void Timers::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return;
  // when_ gives the exact key in due_, since the map is ordered by deadline first.
  auto node = due_.find({it->second, id});
  dropped = std::move(node->second);
  due_.erase(node);
  when_.erase(it);
}

void Timers::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    Clock::time_point first = due_.begin()->first.first;
    // The loop re-checks after waking, because a notification may bring an earlier deadline and
    // wakeups may be spurious.
    if (Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    std::vector<std::function<void()>> ready;
    // Now is read once and every entry at or before it is taken. For example, deadlines 10, 10 and
    // 20 at now 15 run the two 10s in id order.
    Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first.first <= now) {
      auto node = due_.begin();
      when_.erase(node->first.second);
      ready.push_back(std::move(node->second));
      due_.erase(node);
    }
    // Unlocked so callbacks can call After or Cancel; cancelling an id already taken here finds
    // nothing in when_.
    lock.unlock();
    for (auto& fn : ready) fn();
    ready.clear();
    lock.lock();
  }
}

}  // namespace tarnwick::watch
