/*
 * Tests for the supervisor around the ring. They cover restart back-off, clamped wait lengths, the
 * error texts callers get while watching is unavailable, the WatcherStatus state machine, and the
 * watcher thread itself. The fixture drives StartWatcher with a ScriptedSource that plays one Step
 * per run and with hooks that record each back-off and log line instead of sleeping, so a test can
 * predict the exact sequence of runs. Waits go through WaitForChangesAsync, which checks the
 * status before the ring. The synchronous helper WaitForChanges turns that callback into a bounded
 * future.
 */
#include "watch/supervisor.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "testutil/wait.h"

namespace tarnwick::watch {

namespace {

using namespace std::chrono_literals;

// Tests compare the stored failure with same(), not by message, so this one error object is shared
// by every test that expects it back.
const base::Error kBoom = base::Error::New("boom");

// Wraps ErrJailNotesUnsupported so base::Is still finds it, while the message gains the exact
// suffix that the expected texts in TextsByCause and AHostWithoutJailNotesStopsWatchingForGood
// spell out in full.
base::Error Unsupported() {
  return base::Error::Wrap(std::string(ErrJailNotesUnsupported().message()) +
                               ": watching this jail's children: invalid argument",
                           ErrJailNotesUnsupported());
}

// One wait, its answer waited for (a while at most).
base::Result<Batch> WaitForChanges(const WatcherStatus& status, const Ring& ring,
                                   const std::shared_ptr<base::Context>& request, std::string_view cursor,
                                   std::chrono::nanoseconds wait) {
  // The promise is held by a shared_ptr because std::function needs a copyable callable and
  // std::promise is move-only.
  auto answer = std::make_shared<std::promise<base::Result<Batch>>>();
  auto result = answer->get_future();
  WaitForChangesAsync(status, ring, request, cursor, wait,
                      [answer](base::Result<Batch> r) { answer->set_value(std::move(r)); });
  // A missing answer becomes an error that no test expects, so a lost callback fails the test
  // within 30 seconds instead of hanging it.
  if (result.wait_for(30s) != std::future_status::ready) return base::Error::New("no answer");
  return result.get();
}

// Waits (a few seconds at most) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // Polls every millisecond for up to five seconds; returning false lets ASSERT_TRUE report what
  // never happened.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The counter i gives 1000·2^i ms, capped at 30000. So i=4 gives 16000, and i=5 would give 32000
// but yields 30000. A counter of 1000 still gives the cap rather than an overflowed value.
TEST(Backoff, DoublesFromOneSecondUpToThirty) {
  const int64_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RestartBackoff(i).count(), want[i]) << "counter " << i;
  EXPECT_EQ(RestartBackoff(1000).count(), 30000);
}

// Millisecond values are clamped to [0, 25000]. The INT64_MIN and INT64_MAX cases check that the
// clamp itself cannot overflow.
TEST(WaitDuration, ClampedToZeroAndTwentyFiveSeconds) {
  struct Case {
    int64_t in;
    int64_t want;
  } cases[] = {{0, 0}, {-1, 0}, {INT64_MIN, 0}, {1, 1}, {24999, 24999}, {25000, 25000}, {25001, 25000},
               {100000, 25000}, {INT64_MAX, 25000}};
  for (const Case& c : cases) EXPECT_EQ(WaitDuration(c.in).count(), c.want) << c.in;
}

TEST(Unavailable, TextsByCause) {
  struct Case {
    base::Error err;
    std::string text;
  } cases[] = {
      {Unsupported(),
       "jail watching is not available on this host (jail notes (EVFILT_JAIL) are not available on this platform: "
       "watching this jail's children: invalid argument); poll jail.state instead"},
      {ErrWatcherStarting(), "jail watching is starting; retry shortly, or poll jail.state"},
      {ErrRestartedDuringWait(),
       "the jail watcher restarted during this wait; changes in the gap were not recorded; re-read jail.state and "
       "continue"},
      {base::Wrapf(ErrWatcherStarting(), "wrapped"), "jail watching is starting; retry shortly, or poll jail.state"},
      {kBoom, "jail watching stopped (boom) and is restarting; retry shortly, or poll jail.state"},
      {base::Error::New("the jail watcher stopped"),
       "jail watching stopped (the jail watcher stopped) and is restarting; retry shortly, or poll jail.state"},
  };
  // Each result must keep its cause under base::Is, so callers can branch on the sentinel while
  // showing the text. A wrapped starting error is still recognised through the wrap, and any other
  // cause is quoted in parentheses.
  for (const Case& c : cases) {
    base::Error got = Unavailable(c.err);
    EXPECT_EQ(got.message(), c.text);
    EXPECT_TRUE(base::Is(got, c.err));
  }
}

TEST(WatcherStatus, Transitions) {
  WatcherStatus s;
  // snapshot pairs the current failure with the done signal of the current running period.
  auto [err0, done0] = s.snapshot();
  EXPECT_TRUE(err0.ok());
  EXPECT_FALSE(done0->Fired());
  // running -> starting fires done.
  s.Fail(ErrWatcherStarting());
  EXPECT_TRUE(done0->Fired());
  EXPECT_TRUE(base::Is(s.failure(), ErrWatcherStarting()));
  // starting -> failed replaces the starting error; failed keeps the first.
  s.Fail(kBoom);
  EXPECT_TRUE(s.failure().same(kBoom));
  s.Fail(base::Error::New("later"));
  EXPECT_TRUE(s.failure().same(kBoom));
  // failed -> starting -> running with a fresh signal.
  s.Restart();
  EXPECT_TRUE(base::Is(s.failure(), ErrWatcherStarting()));
  s.running();
  auto [err1, done1] = s.snapshot();
  EXPECT_TRUE(err1.ok());
  // A new signal is needed because done0 has fired, and a fired Signal answers late subscribers at
  // once (see the Signal test). Waiters on it would never wait.
  EXPECT_NE(done1, done0);
  EXPECT_FALSE(done1->Fired());
  s.running();  // already running: the same signal
  EXPECT_EQ(s.snapshot().second, done1);
  // running -> starting directly (a restart) fires it too.
  s.Restart();
  EXPECT_TRUE(done1->Fired());
  EXPECT_TRUE(base::Is(s.failure(), ErrWatcherStarting()));
}

// A watcher source that plays one step per run.
struct Step {
  bool start = false;       // reaches the started notice
  bool hold = false;        // then runs until released (or its context ends)
  base::Error err;          // what the run returns
};

// Run takes the next Step under mu_. An empty script means start and hold until the context ends,
// so a watcher that outlives its script stays up instead of looping through restarts.
class ScriptedSource : public Source {
 public:
  base::Error Run(const std::shared_ptr<base::Context>& ctx, Ring& ring,
                  const std::function<void()>& started) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      ++runs_;
      if (script_.empty()) {
        // Nothing more to play: stay running until the end.
        step.start = true;
        step.hold = true;
      } else {
        step = script_.front();
        script_.pop_front();
      }
    }
    // Starting appends one empty event, so after one started run the ring's cursor is ":1".
    // StatesAsCallersSeeThem relies on exactly this.
    if (step.start) {
      started();
      ring.Append(Event{});
    }
    if (step.hold) {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      // Context cancellation does not notify cv_, which is why Stop calls Poke so this predicate
      // is looked at again.
      cv_.wait(lock, [&] { return released_ || ctx->Done(); });
      // Both flags are reset so the next held run needs a fresh Release.
      released_ = false;
      held_ = false;
    }
    return step.err;
  }

  void Play(std::deque<Step> steps) {
    std::lock_guard lock(mu_);
    script_ = std::move(steps);
  }
  // Waits until a run holds, then lets it end.
  bool Release() {
    std::unique_lock lock(mu_);
    // Waiting for held_ first ties each Release to a run already holding. A released_ set early
    // would let some later hold pass at once.
    if (!cv_.wait_for(lock, 5s, [&] { return held_; })) return false;
    released_ = true;
    cv_.notify_all();
    return true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return held_; });
  }
  // Wakes a holding run to look at its context again.
  void Poke() { cv_.notify_all(); }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  bool held_ = false;
  bool released_ = false;
  int runs_ = 0;
};

// The watcher thread over a scripted source, with recorded back-off and log
// and no real sleeping: each back-off returns at once, and after `sleeps`
// of them the context ends. Back-offs past `free` wait until the test ends.
class Supervision : public ::testing::Test {
 protected:
  // Stopping here joins the watcher thread even when an ASSERT leaves the test early.
  ~Supervision() override { Stop(); }

  // The sleep hook records each back-off and cancels the context at the `sleeps`-th one. Past
  // `free` it blocks until the context ends. It returns whether to go on. With sleeps=8, the
  // eighth back-off cancels, the hook returns false and the watcher ends. With free=1, the second
  // back-off blocks until Stop.
  void Start(std::deque<Step> steps, size_t sleeps, size_t free = SIZE_MAX) {
    source_->Play(std::move(steps));
    SupervisorHooks hooks;
    hooks.sleep = [this, sleeps, free](const std::shared_ptr<base::Context>& ctx, std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      slept_.push_back(d.count());
      if (slept_.size() >= sleeps) ctx->Cancel();
      if (slept_.size() > free) cv_.wait(lock, [&] { return ctx->Done(); });
      return !ctx->Done();
    };
    hooks.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    // The watcher body runs on a BoundedThread held by the fixture, so Stop can join it and Ended
    // can wait for it.
    hooks.spawn = [this](std::function<void()> body) { thread_ = testutil::BoundedThread(std::move(body)); };
    status_ = StartWatcher(ctx_, ring_, source_, hooks);
  }

  // Notifying under mu_ means a sleep hook between its Done check and cv_.wait cannot miss the
  // wake-up. Poke does the same for a run holding in the source.
  void Stop() {
    ctx_->Cancel();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    source_->Poke();
    thread_.Join();
  }

  // Whether the watcher's thread ends by itself (its context ended by the
  // scripted back-offs) within a few seconds.
  bool Ended() { return thread_.WaitFor(5s); }

  std::vector<int64_t> Slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::shared_ptr<base::Context> ctx_ = base::Context::Background();
  std::shared_ptr<Ring> ring_ = std::make_shared<Ring>(kRingSize, base::RandomBytes, base::SystemTime().wall);
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<WatcherStatus> status_;
  testutil::BoundedThread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> slept_;
  std::vector<std::string> log_;
};

// Eight failing runs produce eight back-offs, and the eighth one cancels the context. The log
// holds one line per failure.
TEST_F(Supervision, FailingStartsBackOffOneTwoFourEightSixteenThenThirty) {
  std::deque<Step> fails(8, Step{false, false, kBoom});
  Start(fails, 8);
  ASSERT_TRUE(Ended()) << "the watcher runs on after its context ended";
  EXPECT_EQ(Slept(), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(source_->runs(), 8);
  std::vector<std::string> want(8, "tarnwick-jail: jail.watch stopped: boom");
  EXPECT_EQ(Log(), want);
  // Ended with its context: the last failure stands.
  EXPECT_TRUE(status_->failure().same(kBoom));
}

// Runs 1 and 2 fail, giving 1000 and 2000. Run 3 started before failing, which resets the counter,
// so 1000 follows. Run 4 gives 2000. Run 5 ends without error and gives 4000, the fifth sleep,
// which ends the context.
TEST_F(Supervision, ARunThatWasRunningRestartsTheBackOff) {
  Start({{false, false, kBoom}, {false, false, kBoom}, {true, false, kBoom}, {false, false, kBoom},
         {false, false, base::Error()}},
        5);
  ASSERT_TRUE(Ended()) << "the watcher runs on after its context ended";
  EXPECT_EQ(Slept(), (std::vector<int64_t>{1000, 2000, 1000, 2000, 4000}));
  // A run that ends without an error counts as stopped.
  EXPECT_EQ(Log().back(), "tarnwick-jail: jail.watch stopped: the jail watcher stopped");
}

// An unsupported host gives one run, no back-off and a lasting failure, so the context ends only
// through Stop.
TEST_F(Supervision, AHostWithoutJailNotesStopsWatchingForGood) {
  Start({{false, false, Unsupported()}}, 100);
  ASSERT_TRUE(Ended()) << "the watcher runs on after its context ended";
  EXPECT_TRUE(Slept().empty());
  EXPECT_EQ(source_->runs(), 1);
  EXPECT_EQ(Log(), std::vector<std::string>{"tarnwick-jail: jail.watch stopped: jail notes (EVFILT_JAIL) are not "
                                            "available on this platform: watching this jail's children: invalid "
                                            "argument"});
  // Repeated calls show that the failure stays in place rather than being reported once.
  for (int i = 0; i < 3; ++i) {
    auto got = WaitForChanges(*status_, *ring_, base::Context::Background(), "", 25s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "jail watching is not available on this host (jail notes (EVFILT_JAIL) are not available on this "
              "platform: watching this jail's children: invalid argument); poll jail.state instead");
  }
}

// The first run holds without reaching its start, so callers see the starting error while it
// holds.
TEST_F(Supervision, StatesAsCallersSeeThem) {
  // The first run holds before its start, so the status stays "starting".
  Start({{false, true, kBoom}, {true, true, kBoom}}, 100, /*free=*/1);
  ASSERT_TRUE(source_->WaitHeld());
  auto starting = WaitForChanges(*status_, *ring_, base::Context::Background(), "", 25s);
  ASSERT_FALSE(starting.ok());
  EXPECT_EQ(starting.error().message(), "jail watching is starting; retry shortly, or poll jail.state");

  // It fails; until the next run (after the back-off) callers see why.
  ASSERT_TRUE(source_->Release());
  ASSERT_TRUE(source_->WaitHeld());  // the second run, running now
  // The failure clears only once the second run has started, after exactly one back-off.
  ASSERT_TRUE(Eventually([&] { return status_->failure().ok(); }));
  EXPECT_EQ(Slept(), std::vector<int64_t>{1000});

  // Running: a first call resyncs at once, even when it may wait long.
  auto first = WaitForChanges(*status_, *ring_, base::Context::Background(), "", 25s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->resync);
  EXPECT_TRUE(first->events.empty());
  // The cursor ends in ":1" because only the second run reached its start and appended. The first
  // never did.
  EXPECT_EQ(first->cursor, ring_->epoch() + ":1");

  // A call waiting when the watcher fails is answered at once.
  auto [err, done] = status_->snapshot();
  ASSERT_TRUE(err.ok());
  auto waiting = std::async(std::launch::async, [&] {
    return WaitForChanges(*status_, *ring_, base::Context::Background(), first->cursor, 10s);
  });
  // Waiting for the subscription makes the release fail the watcher during the wait, not before
  // the wait begins.
  ASSERT_TRUE(Eventually([&] { return SignalPeer::Subscribers(*done) == 1; }));
  ASSERT_TRUE(source_->Release());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(),
            "jail watching stopped (boom) and is restarting; retry shortly, or poll jail.state");
  // There are two log lines: one for the first run's failure and one for the second's.
  EXPECT_EQ(Log(), std::vector<std::string>(2, "tarnwick-jail: jail.watch stopped: boom"));
  // Until the next run, every call says so at once.
  auto failed = WaitForChanges(*status_, *ring_, base::Context::Background(), first->cursor, 10s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), stopped.error().message());
}

TEST(WaitForChanges, EventsArriveDuringTheWait) {
  WatcherStatus status;  // running
  Ring ring(kRingSize, base::RandomBytes, base::SystemTime().wall);
  auto waiting = std::async(std::launch::async, [&] {
    return WaitForChanges(status, ring, base::Context::Background(), ring.epoch() + ":0", 10s);
  });
  // The 20ms timeout shows that the call is really waiting on the ring rather than answering
  // empty.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  Event e;
  e.kind = Kind::Created;
  e.jid = 3;
  ring.Append(e);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->resync);
  ASSERT_EQ(got->events.size(), 1u);
  EXPECT_EQ(got->events[0].jid, 3);
  EXPECT_EQ(got->cursor, ring.epoch() + ":1");
  // The wait's subscription on the status is gone with it.
  EXPECT_EQ(SignalPeer::Subscribers(*status.snapshot().second), 0u);
}

TEST(WaitForChanges, ADepartedCallerEndsTheWait) {
  WatcherStatus status;
  Ring ring(kRingSize, base::RandomBytes, base::SystemTime().wall);
  auto request = base::Context::Background();
  auto waiting = std::async(std::launch::async,
                            [&] { return WaitForChanges(status, ring, request, ring.epoch() + ":0", 10s); });
  // Cancelling only after the subscription exists tests an ending wait rather than a wait that
  // never started.
  ASSERT_TRUE(Eventually([&] { return SignalPeer::Subscribers(*status.snapshot().second) == 1; }));
  request->Cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto got = waiting.get();
  // A departed caller gets an empty, successful batch rather than an error.
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->events.empty());
  EXPECT_FALSE(got->resync);
}

// The test's own subscriber runs Restart and running before the waiter's callback. The waiter
// therefore finds the watcher running again, yet must still report the restart, since events in
// the gap were lost.
TEST(WaitForChanges, AWaitAcrossACompleteRestart) {
  WatcherStatus status;
  Ring ring(kRingSize, base::RandomBytes, base::SystemTime().wall);
  auto done = status.snapshot().second;
  // Subscribed before the waiter, so it runs first when the watcher fails:
  // the watcher is running again before the waiter looks.
  done->Subscribe([&] {
    status.Restart();
    status.running();
  });
  auto waiting = std::async(std::launch::async, [&] {
    return WaitForChanges(status, ring, base::Context::Background(), ring.epoch() + ":0", 10s);
  });
  // There are two subscribers on done: the restarting callback above and the waiter.
  ASSERT_TRUE(Eventually([&] { return SignalPeer::Subscribers(*done) == 2; }));
  status.Fail(kBoom);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "the jail watcher restarted during this wait; changes in the gap were not recorded; re-read jail.state "
            "and continue");
  EXPECT_TRUE(status.failure().ok());
}

TEST(WaitForChangesAsync, TheWatchersFailureEndsEveryWaitAtOnce) {
  WatcherStatus status;
  Ring ring(kRingSize, base::RandomBytes, base::SystemTime().wall);
  constexpr int kWaiters = 500;
  std::mutex mu;
  std::vector<std::string> results;
  auto request = base::Context::Background();
  for (int i = 0; i < kWaiters; ++i) {
    WaitForChangesAsync(status, ring, request, ring.epoch() + ":0", 10s, [&](base::Result<Batch> r) {
      std::lock_guard lock(mu);
      results.push_back(r.ok() ? "batch" : r.error().message());
    });
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(results.empty());
  }
  auto done = status.snapshot().second;
  // Each pending wait holds exactly one subscription on the status signal and none has been
  // answered yet.
  EXPECT_EQ(SignalPeer::Subscribers(*done), static_cast<size_t>(kWaiters));
  // The failure ends every wait; neither a later append nor the end of the
  // request answers one twice.
  status.Fail(kBoom);
  // The append and the cancellation come after the failure. They must find no wait left to answer,
  // or the count below would exceed kWaiters.
  ring.Append(Event{});
  request->Cancel();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return results.size() >= static_cast<size_t>(kWaiters);
  }));
  std::this_thread::sleep_for(20ms);  // time for a second answer, were there one
  std::lock_guard lock(mu);
  ASSERT_EQ(results.size(), static_cast<size_t>(kWaiters));
  for (const auto& r : results) {
    EXPECT_EQ(r, "jail watching stopped (boom) and is restarting; retry shortly, or poll jail.state");
  }
}

TEST(WaitForChangesAsync, NoWaitWhileTheWatcherIsNotRunning) {
  auto status = std::make_shared<WatcherStatus>();
  status->Fail(ErrWatcherStarting());
  Ring ring(kRingSize, base::RandomBytes, base::SystemTime().wall);
  std::optional<base::Result<Batch>> got;
  WaitForChangesAsync(*status, ring, base::Context::Background(), "", 10s,
                      [&](base::Result<Batch> r) { got = std::move(r); });
  // The callback ran before WaitForChangesAsync returned, because a watcher that is not running is
  // answered synchronously.
  ASSERT_TRUE(got.has_value()) << "answered at once";
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "jail watching is starting; retry shortly, or poll jail.state");
}

TEST(Signal, FiresOnceAndForgetsWithdrawnSubscribers) {
  Signal s;
  int a = 0, b = 0, late = 0;
  s.Subscribe([&] { ++a; });
  uint64_t id = s.Subscribe([&] { ++b; });
  EXPECT_EQ(SignalPeer::Subscribers(s), 2u);
  // Unsubscribing twice, or with the id 0 that is returned after firing, leaves the remaining
  // subscriber in place.
  s.Unsubscribe(id);
  s.Unsubscribe(id);
  s.Unsubscribe(0);
  EXPECT_EQ(SignalPeer::Subscribers(s), 1u);
  s.Fire();
  s.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // Subscribing after the signal has fired runs the callback at once and returns 0, keeping
  // nothing in the list.
  EXPECT_EQ(s.Subscribe([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(SignalPeer::Subscribers(s), 0u);
}

}  // namespace
}  // namespace tarnwick::watch
