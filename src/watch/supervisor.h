// Supervision of the kernel watcher, and the waiting part of a "jail.watch"
// call.
//
// One long-lived thread runs the watcher (a Source) again and again: after a
// failure it waits with back-off (1 s, doubling up to 30 s while runs keep
// failing before they start; 1 s after a run that was running) and starts a
// new run, except when the host has no jail notes at all, which ends
// watching for good. A small status record tells callers whether the watcher
// is starting, running or failed, and lets a waiting call notice at once
// that the watcher left the running state while it waited.
//
// Threading: the status has one lock, a leaf: nothing else is taken while it
// is held, and signals are fired after it is released. The ring has its own
// lock; the two are never held together. A waiting call holds no thread: it
// is a record on the ring (see Ring::WaitAsync) whose context the status's
// signal and its request's end cancel; no polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "watch/kernel.h"
#include "watch/ring.h"
#include "watch/signal.h"

namespace tarnwick::watch {

// "the jail watcher is starting": the status before a run has started.
const base::Error& ErrWatcherStarting();
// "the jail watcher restarted during this wait; changes in the gap were not
// recorded".
const base::Error& ErrRestartedDuringWait();

// Starting (error ErrWatcherStarting, done fired), running (no error, done
// not yet fired) or failed (the run's error, done fired).
class WatcherStatus {
 public:
  // A status in the running state.
  WatcherStatus() : done_(std::make_shared<Signal>()) {}
  WatcherStatus(const WatcherStatus&) = delete;
  WatcherStatus& operator=(const WatcherStatus&) = delete;

  // Running -> failed with `err` (done fires); starting -> failed with
  // `err`; an earlier failure is kept.
  void Fail(base::Error err);
  // -> starting; done fires when leaving running.
  void Restart();
  // -> running with a fresh, unfired done; nothing when already running.
  void running();
  // The current error (empty while running) and done signal.
  std::pair<base::Error, std::shared_ptr<Signal>> snapshot() const;
  base::Error failure() const;

 private:
  mutable std::mutex mu_;
  base::Error err_;
  std::shared_ptr<Signal> done_;
};

// The wait before run number `counter` + 1 of a row of failed starts:
// 1 s x 2^min(counter, 5), at most 30 s.
std::chrono::milliseconds RestartBackoff(int counter);

// The error a "jail.watch" call answers with while the watcher is not
// running (or left running during the wait); it wraps `err`.
base::Error Unavailable(const base::Error& err);

// How long a call may wait: `ms` milliseconds, at least 0, at most 25 s.
std::chrono::milliseconds WaitDuration(int64_t ms);
inline constexpr std::chrono::milliseconds kMaxWait{25000};

// The outside world of the watcher thread, replaceable in tests.
struct SupervisorHooks {
  // Waits `d`, or less when `ctx` ends; false when it ended. By default a
  // wait on the context.
  std::function<bool(const std::shared_ptr<base::Context>& ctx, std::chrono::milliseconds d)> sleep;
  // Receives each log line's message; base::Log by default.
  std::function<void(std::string_view message)> log;
  // Runs the thread's body on a new thread; a detached std::thread by
  // default (the watcher lives as long as the process).
  std::function<void(std::function<void()> body)> spawn;
};

// Starts the watcher thread over `source` and returns its status, already
// in the starting state. The thread runs until `ctx` ends or the host turns
// out to have no jail notes; when it ends it fails the status with "the
// jail watcher stopped" (unless it is already failed).
std::shared_ptr<WatcherStatus> StartWatcher(std::shared_ptr<base::Context> ctx, std::shared_ptr<Ring> ring,
                                            std::shared_ptr<Source> source, SupervisorHooks hooks = {});

// One "jail.watch" wait, without a thread: fails at once with `Unavailable`
// unless the watcher is running; otherwise waits on the ring for events
// after `cursor` for up to `wait`, ending early when `request` ends or the
// watcher leaves the running state (then failing with `Unavailable`, and
// with ErrRestartedDuringWait when it is running again already). `done`
// gets the result, once: at once on this thread when there is no wait, else
// on one of the process's workers (see Ring::WaitAsync). The status and the
// ring must outlive the wait.
void WaitForChangesAsync(const WatcherStatus& status, const Ring& ring, const std::shared_ptr<base::Context>& request,
                         std::string_view cursor, std::chrono::nanoseconds wait,
                         std::function<void(base::Result<Batch>)> done);

}  // namespace tarnwick::watch
