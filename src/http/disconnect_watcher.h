// The disconnect watcher: while an HTTP/1.1 handler runs (a long-poll, an
// event stream), nobody reads its connection, so a client that goes away
// would go unnoticed until the next write. Connections whose request body
// has been consumed are handed here; one thread per server waits on them
// with a poller (poller.h) and, when a peer closes, runs the connection's callback (which
// fires the request's context). It asks the kernel for the peer's end of
// stream only, so bytes the client sent ahead (a pipelined request) are
// left alone and do not hide a client that sent them and then left.
//
// Cost: most handlers return within microseconds, and watching each of
// their sockets would cost two poller calls and a shared lock per request.
// So a Watch only marks the connection's slot; the watcher's thread looks
// at the slots every kArmAfter and puts a socket into its poller once the
// same handler has been running for a whole period. Watch and Unwatch of a
// handler that ends before then make no system call and take only their own
// slot's lock; a client that leaves a longer handler is noticed within one
// to two periods. With nothing to watch for a while the thread sleeps until
// a Watch wakes it.
//
// Threading: Add, Remove, Watch and Unwatch may be called from any thread;
// a slot's Watch and Unwatch come from one thread at a time (its
// connection's). After Unwatch or Remove returns, the watcher no longer
// touches that stream and will not run its callback (one already running is
// waited for). Callbacks run on the watcher's thread with no lock held and
// must not call Unwatch or Remove.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/result.h"
#include "http/poller.h"
#include "http/stream.h"

namespace tarnwick::http::detail {

class DisconnectWatcher {
 public:
  // How long a handler runs before its connection's socket is watched; also
  // the watcher's period while there is something to look at.
  static constexpr std::chrono::milliseconds kArmAfter{25};

  // One connection's place in the watcher, from Add to Remove.
  class Slot;

  // Starts the watcher's thread; fails when the process is out of
  // descriptors.
  // Its periods are measured on `clock`. `going_to_sleep`, a seam for
  // tests (unset, it costs nothing), runs on the watcher's thread once it
  // has decided to sleep and before it says so: a Watch made then must
  // still be seen.
  static base::Result<std::unique_ptr<DisconnectWatcher>> Start(base::SteadyClock clock,
                                                                std::function<void()> going_to_sleep = {});
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  // Gives `stream` (which must outlive the slot) a slot, not yet watched.
  Slot* Add(Stream* stream);
  // Ends watching and frees the slot.
  void Remove(Slot* slot);
  // Starts watching the slot's stream; `on_closed` runs once if the peer
  // closes before Unwatch.
  void Watch(Slot* slot, std::function<void()> on_closed);
  void Unwatch(Slot* slot);

 private:
  DisconnectWatcher() = default;
  void Run();
  // Puts slots whose handler has run for a whole period into the poller;
  // returns whether any slot is being watched.
  bool ArmDue();
  // Handles a poller event of `slot` (the peer closed); with its lock held.
  // Returns the callback to run.
  std::function<void()> EventLocked(Slot& slot);
  void DisarmLocked(Slot& slot);

  base::SteadyClock clock_;
  std::function<void()> going_to_sleep_;
  std::unique_ptr<Poller> poller_;
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards slots_ and next_id_; taken before any slot's lock
  std::unordered_map<uint64_t, Slot*> slots_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace tarnwick::http::detail
