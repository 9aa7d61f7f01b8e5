/*
 * Runs a jail-change source repeatedly on one spawned thread, restarting it with back-off after
 * each failure, and keeps a status record that says whether the watcher is starting, running or
 * failed. The status is an error plus a done signal under one lock: StartWatcher sets it to
 * starting before spawning, the source's start callback moves it to running, and each end of a run
 * fails it. WaitForChangesAsync takes a snapshot of the status and refuses at once unless the
 * watcher is running. Otherwise it waits on the ring under a context that the done signal cancels,
 * so the wait ends as soon as the watcher leaves running.
 */
#include "watch/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"

namespace tarnwick::watch {

// Built on the first call and returned by reference, so every caller gets the same error object to
// compare against.
const base::Error& ErrWatcherStarting() {
  static const base::Error err = base::Error::New("the jail watcher is starting");
  return err;
}
const base::Error& ErrRestartedDuringWait() {
  static const base::Error err =
      base::Error::New("the jail watcher restarted during this wait; changes in the gap were not recorded");
  return err;
}

namespace {

constexpr char kStopped[] = "the jail watcher stopped";

// Fills only the hooks the caller left empty. The default sleep negates the context wait, so it
// returns false once the context has ended, which ends the watcher loop.
SupervisorHooks WithDefaults(SupervisorHooks hooks) {
  if (!hooks.sleep) {
    hooks.sleep = [](const std::shared_ptr<base::Context>& ctx, std::chrono::milliseconds d) {
      return !ctx->WaitFor(d);
    };
  }
  if (!hooks.log) hooks.log = [](std::string_view message) { base::Log(message); };
  if (!hooks.spawn) {
    // Nothing joins this thread; it lasts as long as the process.
    hooks.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
  return hooks;
}

}  // namespace

// Only leaving running fires done, because the starting state fired it already when it left
// running. A starting status may be overwritten by a real failure; any other failure stays.
void WatcherStatus::Fail(base::Error err) {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lock(mu_);
    if (err_.ok()) {
      fire = done_;
    } else if (!base::Is(err_, ErrWatcherStarting())) {
      return;  // the first failure stands
    }
    err_ = std::move(err);
  }
  // Fired after the lock is released, so subscribers (which cancel wait contexts) run without mu_
  // held.
  if (fire) fire->Fire();
}

// From running or failed to starting. It fires only when leaving running, and from failed it
// replaces the failure with the starting error.
void WatcherStatus::Restart() {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lock(mu_);
    if (err_.ok()) fire = done_;
    err_ = ErrWatcherStarting();
  }
  if (fire) fire->Fire();
}

// A fresh, unfired signal is made, so waits still subscribed to the old signal keep seeing it
// fired.
void WatcherStatus::running() {
  std::lock_guard lock(mu_);
  if (err_.ok()) return;
  err_ = base::Error();
  done_ = std::make_shared<Signal>();
}

// Both values are read under one lock, so the error and the signal belong to the same state.
std::pair<base::Error, std::shared_ptr<Signal>> WatcherStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return {err_, done_};
}

base::Error WatcherStatus::failure() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The shift is clamped to 0..5, which also keeps 1 << shift small. For example, counter 0 gives
// 1000 ms, 3 gives 8000 ms, and 5 or more gives 32000 ms capped to 30000 ms; a negative counter
// gives 1000 ms.
std::chrono::milliseconds RestartBackoff(int counter) {
  constexpr std::chrono::milliseconds kMax{30000};
  const int shift = std::clamp(counter, 0, 5);
  return std::min(std::chrono::milliseconds(1000) * (1 << shift), kMax);
}

// The text is chosen by which known error `err` is, and the original stays wrapped under it.
base::Error Unavailable(const base::Error& err) {
  std::string text;
  if (base::Is(err, ErrJailNotesUnsupported())) {
    text = fmt::format("jail watching is not available on this host ({}); poll jail.state instead", err);
  } else if (base::Is(err, ErrWatcherStarting())) {
    text = "jail watching is starting; retry shortly, or poll jail.state";
  } else if (base::Is(err, ErrRestartedDuringWait())) {
    text = fmt::format("{}; re-read jail.state and continue", err);
  } else {
    text = fmt::format("jail watching stopped ({}) and is restarting; retry shortly, or poll jail.state", err);
  }
  return base::Error::Wrap(std::move(text), err);
}

// For example, -5 gives 0 ms and 60000 gives 25000 ms.
std::chrono::milliseconds WaitDuration(int64_t ms) {
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kMaxWait.count()));
}

// With no context given, the thread runs until the host proves unable to watch.
std::shared_ptr<WatcherStatus> StartWatcher(std::shared_ptr<base::Context> ctx, std::shared_ptr<Ring> ring,
                                            std::shared_ptr<Source> source, SupervisorHooks hooks) {
  if (!ctx) ctx = base::Context::Background();
  hooks = WithDefaults(std::move(hooks));
  auto status = std::make_shared<WatcherStatus>();
  // Fails the fresh running status into starting, firing its first signal, before the thread
  // exists, so no caller sees running before a run has begun.
  status->Fail(ErrWatcherStarting());
  auto body = [ctx, ring, source, status, hooks] {
    // The destructor runs on every way out of the body. Since Fail keeps a non-starting failure,
    // it only changes a status left starting, for example when the context was already done before
    // the first run.
    struct Stopped {
      WatcherStatus& status;
      ~Stopped() { status.Fail(base::Error::New(kStopped)); }
    } stopped{*status};
    // Counts consecutive runs that failed before their start callback. It is reset when a run
    // started, so the wait after a run that had been running is 1 s.
    int counter = 0;
    for (bool first = true; !ctx->Done(); first = false) {
      // The first run skips this, because the status is already starting.
      if (!first) status->Restart();
      bool started = false;  // set on this thread, inside the run
      // The source calls this callback on this thread during Run, which is what moves the status
      // to running.
      base::Error err = source->Run(ctx, *ring, [&] {
        started = true;
        status->running();
      });
      if (started) counter = 0;
      // A run that ends without an error still counts as a stop, so the status leaves running and
      // the loop restarts.
      if (!err) err = base::Error::New(kStopped);
      hooks.log(fmt::format("tarnwick-jail: jail.watch stopped: {}", err));
      status->Fail(err);
      if (base::Is(err, ErrJailNotesUnsupported())) return;  // this host cannot watch jails
      // After two failed starts the counter is 2, so the wait is 4 s; a false result means the
      // context ended.
      if (!hooks.sleep(ctx, RestartBackoff(counter))) return;
      ++counter;
    }
  };
  hooks.spawn(std::move(body));
  return status;
}

void WaitForChangesAsync(const WatcherStatus& status, const Ring& ring, const std::shared_ptr<base::Context>& request,
                         std::string_view cursor, std::chrono::nanoseconds wait,
                         std::function<void(base::Result<Batch>)> done) {
  auto [err, running] = status.snapshot();
  // A non-empty error means starting or failed, so `done` gets its answer at once on this thread.
  if (err) return done(Unavailable(err));
  // The wait ends with the request, or as soon as the watcher leaves the
  // running state.
  std::shared_ptr<base::Context> wait_ctx = base::Context::WithCancel(request);
  // Firing the running signal cancels the child context, which ends the ring wait early.
  uint64_t sub = running->Subscribe([wait_ctx] { wait_ctx->Cancel(); });
  ring.WaitAsync(wait_ctx, cursor, wait,
                 [&status, running, sub, wait_ctx, done = std::move(done)](Batch batch) {
                   // Drops the subscription and cancels the child context once the ring has
                   // answered, however the wait ended.
                   running->Unsubscribe(sub);
                   wait_ctx->Cancel();
                   // A fired signal means the watcher left running during the wait, so the batch
                   // is discarded. If the watcher is running again, the error is empty and the gap
                   // is reported as ErrRestartedDuringWait.
                   if (running->Fired()) {
                     base::Error now = status.failure();
                     return done(Unavailable(now ? now : ErrRestartedDuringWait()));
                   }
                   if (base::Error now = status.failure()) return done(Unavailable(now));
                   done(std::move(batch));
                 });
}

}  // namespace tarnwick::watch
