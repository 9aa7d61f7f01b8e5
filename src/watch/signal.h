// Signal: a one-shot broadcast. It fires once; everyone waiting on it or
// subscribed to it is told at that moment, and whoever comes later is told
// at once. A subscription can be withdrawn, so a waiter that gave up leaves
// nothing behind (a signal that never fires must not collect dead
// subscribers).
//
// The ring makes one per generation of events and replaces it at every
// append; the watcher status makes one per running period. Waiters never
// poll. Threads blocked in WaitFor share the signal's one condition
// variable, so firing wakes any number of them with a single broadcast
// rather than one wake-up call per waiter.
//
// Threading: safe for concurrent use. Callbacks run on the thread that
// fires (or where FireWith sends them, or on the thread that subscribes
// when the signal has fired already), outside the signal's lock; a
// callback may still run once after Unsubscribe returns if the signal fired
// concurrently, so a callback must stay safe to run late (cancelling a
// context is).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace tarnwick::watch {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal: wakes every waiter and runs every subscribed callback
  // once. Later calls do nothing.
  void Fire();
  // As Fire, but the subscribed callbacks go to `run`, which runs each once
  // (spread over other threads, say).
  void FireWith(const std::function<void(std::vector<std::function<void()>>)>& run);
  bool Fired() const;

  // Runs `fn` when the signal fires, or at once (returning 0) when it has
  // fired already. The id returned withdraws the subscription.
  uint64_t Subscribe(std::function<void()> fn);
  // Withdraws a subscription; unknown ids and 0 are ignored.
  void Unsubscribe(uint64_t id);

 private:
  // Tests count the waiting subscriptions through a peer of their own, to
  // know that a waiter is in place and that a withdrawn one left nothing.
  friend class SignalPeer;
  friend void WaitFor(const std::shared_ptr<Signal>& signal, const std::shared_ptr<base::Context>& ctx,
                      std::chrono::nanoseconds timeout);
  // Wakes the blocked waiters to look at their own reasons to stop.
  void wake();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> subscribers_;
};

// Blocks until `signal` fires, `ctx` ends or `timeout` passes, whichever
// comes first; a time-out of zero or less returns at once. A null `ctx`
// never ends. Leaves one small wake-up on `ctx` that lives as long as `ctx`
// does, so callers hand in a context of one call, not of the process.
void WaitFor(const std::shared_ptr<Signal>& signal, const std::shared_ptr<base::Context>& ctx,
             std::chrono::nanoseconds timeout);

}  // namespace tarnwick::watch
