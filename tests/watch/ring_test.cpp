#include "watch/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "watch/timers.h"
#include "watch/workers.h"
#include "peers.h"
#include "testutil/threads.h"
#include "testutil/wait.h"

namespace tarnwick::watch {
namespace {

using namespace std::chrono_literals;

// A fixed epoch: the random source always gives these eight bytes.
base::Result<std::string> FixedRandom(size_t n) { return std::string(n, '\xab'); }
constexpr char kEpoch[] = "abababababababab";

Event Ev(Kind kind, int64_t jid = 0) {
  Event e;
  e.kind = kind;
  e.jid = jid;
  return e;
}

std::string Cursor(uint64_t seq) { return std::string(kEpoch) + ":" + std::to_string(seq); }

std::vector<uint64_t> Seqs(const Batch& b) {
  std::vector<uint64_t> out;
  for (const Event& e : b.events) out.push_back(e.seq);
  return out;
}

TEST(RingEpoch, RandomHexOrTimeInBase36) {
  Ring ring(4, FixedRandom, base::SystemTime().wall);
  EXPECT_EQ(ring.epoch(), kEpoch);
  auto failing = [](size_t) -> base::Result<std::string> { return base::Error::New("no entropy"); };
  auto short_read = [](size_t) -> base::Result<std::string> { return std::string("ab"); };
  // 36^3 + 2*36 + 35 nanoseconds after the Unix epoch: "100z".
  auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(46656 + 72 + 35)); };
  EXPECT_EQ(detail::NewEpoch(failing, clock), "102z");
  EXPECT_EQ(detail::NewEpoch(short_read, clock), "102z");
  // Two rings of the process (two processes, in effect) never share one.
  const base::Clock wall = base::SystemTime().wall;
  EXPECT_NE(Ring(4, base::RandomBytes, wall).epoch(), Ring(4, base::RandomBytes, wall).epoch());
  EXPECT_EQ(Ring(4, base::RandomBytes, wall).epoch().size(), 16u);
}

TEST(RingSince, FirstCallResyncsWithTheCurrentCursor) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  Batch b = ring.Since("");
  EXPECT_TRUE(b.resync);
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(b.cursor, Cursor(0));
  ring.Append(Ev(Kind::Unsure));
  EXPECT_EQ(ring.Since("").cursor, Cursor(1));
}

TEST(RingSince, CursorsThatCannotBeAnsweredExactlyResync) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  for (int i = 0; i < 3; ++i) ring.Append(Ev(Kind::Changed, 7));
  struct Case {
    std::string cursor;
    bool resync;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", true, {}},
      {"abababababababab", true, {}},          // no ":"
      {"0123456789abcdef:1", true, {}},        // another ring's epoch
      {"ABABABABABABABAB:1", true, {}},        // epochs compare exactly
      {":1", true, {}},
      {Cursor(4), true, {}},                   // from the future
      {std::string(kEpoch) + ":", true, {}},
      {std::string(kEpoch) + ":-1", true, {}},
      {std::string(kEpoch) + ":+1", true, {}},
      {std::string(kEpoch) + ": 1", true, {}},
      {std::string(kEpoch) + ":1 ", true, {}},
      {std::string(kEpoch) + ":1x", true, {}},
      {std::string(kEpoch) + ":0x1", true, {}},
      {std::string(kEpoch) + ":18446744073709551616", true, {}},  // over 64 bits
      {std::string(kEpoch) + ":1:2", true, {}},
      {Cursor(0), false, {1, 2, 3}},
      {Cursor(1), false, {2, 3}},
      {std::string(kEpoch) + ":0002", false, {3}},  // leading zeros are fine
      {Cursor(3), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cursor " + c.cursor);
    Batch b = ring.Since(c.cursor);
    EXPECT_EQ(b.resync, c.resync);
    EXPECT_EQ(Seqs(b), c.seqs);
    EXPECT_EQ(b.cursor, Cursor(3));
  }
}

TEST(RingSince, OverrunCursorsResyncAndTheKeptOnesDoNot) {
  Ring ring(1024, FixedRandom, base::SystemTime().wall);
  for (int i = 0; i < 2048; ++i) ring.Append(Ev(Kind::Changed, 1 + i % 5));
  Batch kept = ring.Since(Cursor(1024));
  EXPECT_FALSE(kept.resync);
  ASSERT_EQ(kept.events.size(), 1024u);
  for (size_t i = 0; i < kept.events.size(); ++i) EXPECT_EQ(kept.events[i].seq, 1025 + i);
  Batch lost = ring.Since(Cursor(1023));
  EXPECT_TRUE(lost.resync);
  EXPECT_TRUE(lost.events.empty());
  EXPECT_EQ(lost.cursor, Cursor(2048));
  EXPECT_TRUE(ring.Since(Cursor(0)).resync);
  EXPECT_TRUE(ring.Since(Cursor(2049)).resync);
  EXPECT_FALSE(ring.Since(Cursor(2048)).resync);
}

TEST(RingAppend, NumbersInOrderAndStampsOnlyUnstampedEvents) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  Ring ring(8, FixedRandom, [now] { return now; });
  Event stamped = Ev(Kind::Created, 3);
  stamped.seq = 99;  // replaced
  stamped.at = now - 5s;
  ring.Append(stamped);
  ring.Append(Ev(Kind::Unsure));
  Batch b = ring.Since(Cursor(0));
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].seq, 1u);
  EXPECT_EQ(b.events[0].at, now - 5s);
  EXPECT_EQ(b.events[1].seq, 2u);
  EXPECT_EQ(b.events[1].at, now);
}

TEST(RingEvent, JsonKeysInOrderWithoutJidWhenNone) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Event e = Ev(Kind::Removed, 12);
  e.seq = 5;
  e.at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1781286245123456000));
  EXPECT_EQ(base::json::Write(e.ToJson()),
            R"({"seq":5,"kind":"removed","jid":12,"at":"2026-06-12T17:44:05.123456Z"})");
  e.kind = Kind::Unsure;
  e.jid = 0;
  EXPECT_EQ(base::json::Write(e.ToJson()), R"({"seq":5,"kind":"unsure","at":"2026-06-12T17:44:05.123456Z"})");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(base::json::Write(e.ToJson()),
            R"({"seq":5,"kind":"unsure","at":"2026-06-12T19:44:05.123456+02:00"})");
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(KindText(Kind::Created), "created");
  EXPECT_EQ(KindText(Kind::Changed), "changed");
}

// A Wait on a thread of its own; the batch arrives through `answer`. The
// thread is joined with a bound when this goes (members go in reverse
// order), so a wait that never ends fails the test program within seconds
// instead of blocking it.
struct ThreadWait {
  std::future_status wait_for(std::chrono::milliseconds d) const { return answer.wait_for(d); }
  Batch get() { return answer.get(); }

  std::future<Batch> answer;
  testutil::BoundedThread thread;
};

ThreadWait WaitAsync(const Ring& ring, std::shared_ptr<base::Context> ctx, std::string cursor,
                     std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Batch>>();
  ThreadWait w;
  w.answer = promise->get_future();
  w.thread = testutil::BoundedThread(
      [&ring, ctx, cursor, timeout, promise] { promise->set_value(ring.Wait(ctx, cursor, timeout)); });
  return w;
}

TEST(RingWait, AnswersAtOnceWhenThereIsSomethingToSay) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  auto ctx = base::Context::Background();
  // A resync and pending events never wait, whatever the time-out: each
  // answer must come long before the minute it would wait. A wait left
  // behind by a failure ends with the context, before its future goes.
  ThreadWait resync, pending;
  struct CancelOnExit {
    std::shared_ptr<base::Context> ctx;
    ~CancelOnExit() { ctx->Cancel(); }
  } cancel{ctx};
  resync = WaitAsync(ring, ctx, "", 60s);
  ASSERT_EQ(resync.wait_for(2s), std::future_status::ready) << "a resync waited for an append";
  EXPECT_TRUE(resync.get().resync);
  ring.Append(Ev(Kind::Created, 1));
  pending = WaitAsync(ring, ctx, Cursor(0), 60s);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "waited although an event was there";
  EXPECT_EQ(Seqs(pending.get()), std::vector<uint64_t>{1});
  // Nothing new and no time to wait: the current cursor, no events.
  for (auto timeout : {0ns, -5ns}) {
    Batch b = ring.Wait(ctx, Cursor(1), timeout);
    EXPECT_FALSE(b.resync);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(b.cursor, Cursor(1));
  }
}

TEST(RingWait, AnAppendWakesEveryWaiterOfTheCursor) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  ring.Append(Ev(Kind::Unsure));
  auto ctx = base::Context::Background();
  // The time-out is far beyond the test's bound: only the append can end
  // these waits in time.
  auto a = WaitAsync(ring, ctx, Cursor(1), 10s);
  auto b = WaitAsync(ring, ctx, Cursor(1), 10s);
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
  ring.Append(Ev(Kind::Created, 4));
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    Batch got = f->get();
    EXPECT_FALSE(got.resync);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].kind, Kind::Created);
    EXPECT_EQ(got.events[0].jid, 4);
    EXPECT_EQ(got.cursor, Cursor(2));
  }
}

TEST(RingWait, EndsWithItsContextOrTimeOut) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  auto ctx = base::Context::Background();
  auto waiting = WaitAsync(ring, ctx, Cursor(0), 10s);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ctx->Cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  Batch b = waiting.get();
  EXPECT_FALSE(b.resync);
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(b.cursor, Cursor(0));

  // An ended context does not wait at all.
  auto ended = WaitAsync(ring, ctx, Cursor(0), 10s);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);

  auto timed = WaitAsync(ring, base::Context::Background(), Cursor(0), 20ms);
  ASSERT_EQ(timed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timed.get().events.empty());
}

TEST(RingWait, ManyWaitersAndAnAppenderLoseNothing) {
  Ring ring(1024, FixedRandom, base::SystemTime().wall);
  constexpr int kEvents = 200;
  constexpr int kReaders = 8;
  std::vector<std::future<std::vector<uint64_t>>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [&ring] {
      auto ctx = base::Context::Background();
      std::vector<uint64_t> seen;
      std::string cursor = Cursor(0);
      while (seen.size() < static_cast<size_t>(kEvents)) {
        Batch b = ring.Wait(ctx, cursor, 5s);
        if (b.resync || b.events.empty()) break;
        for (const Event& e : b.events) seen.push_back(e.seq);
        cursor = b.cursor;
      }
      return seen;
    }));
  }
  for (int i = 0; i < kEvents; ++i) ring.Append(Ev(Kind::Changed, 1));
  std::vector<uint64_t> want;
  for (int i = 1; i <= kEvents; ++i) want.push_back(i);
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get(), want);
  }
}

}  // namespace
}  // namespace tarnwick::watch

namespace tarnwick::watch {
namespace {

using namespace std::chrono_literals;

using testutil::ThreadCount;

// Answers of waits without a thread, counted per waiter.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls;
  std::vector<Batch> got;
  std::set<std::thread::id> threads;
  explicit Answers(size_t n) : calls(n), got(n) {}
  std::function<void(Batch)> For(size_t i) {
    return [this, i](Batch b) {
      std::lock_guard lock(mu);
      ++calls[i];
      got[i] = std::move(b);
      threads.insert(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitAll(std::chrono::milliseconds d = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return std::count(calls.begin(), calls.end(), 0) == 0; });
  }
};

TEST(RingWaitAsync, AThousandWaitersHoldNoThreadAndOneAppendAnswersEachOnce) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  ring.Append(Ev(Kind::Unsure));
  // Their threads, started before counting.
  (void)Timers::Process();
  (void)Workers::Process();
  const size_t before = ThreadCount();
  constexpr size_t kWaiters = 1000;
  Answers answers(kWaiters);
  auto ctx = base::Context::Background();
  for (size_t i = 0; i < kWaiters; ++i) ring.WaitAsync(ctx, Cursor(1), 10s, answers.For(i));
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(RingPeer::Waiting(ring), kWaiters);
  {
    std::lock_guard lock(answers.mu);
    EXPECT_EQ(std::count(answers.calls.begin(), answers.calls.end(), 0), static_cast<long>(kWaiters));
  }
  // The append ends every wait of its generation; the workers answer them,
  // not the appending thread.
  ring.Append(Ev(Kind::Created, 7));
  ASSERT_TRUE(answers.WaitAll());
  ring.Append(Ev(Kind::Removed, 7));
  ctx->Cancel();
  std::this_thread::sleep_for(20ms);  // time for a second answer, were there one
  std::lock_guard lock(answers.mu);
  EXPECT_EQ(answers.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(answers.threads.size(), Workers::kThreads);
  for (size_t i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(answers.calls[i], 1) << i;
    EXPECT_EQ(Seqs(answers.got[i]), std::vector<uint64_t>{2}) << i;
    EXPECT_EQ(answers.got[i].cursor, Cursor(2)) << i;
  }
}

TEST(RingWaitAsync, TimeLimitsAndContextsEndWaitsOnceEach) {
  Ring ring(8, FixedRandom, base::SystemTime().wall);
  constexpr size_t kWaiters = 200;
  Answers answers(kWaiters);
  std::vector<std::shared_ptr<base::Context>> ctxs;
  for (size_t i = 0; i < kWaiters; ++i) {
    ctxs.push_back(base::Context::Background());
    // Odd ones wait long and end with their context; even ones end by
    // their time limits, in no particular order.
    auto limit = i % 2 ? 10s : std::chrono::milliseconds(10 + (i * 7) % 50);
    ring.WaitAsync(ctxs.back(), Cursor(0), limit, answers.For(i));
  }
  for (size_t i = 1; i < kWaiters; i += 2) ctxs[i]->Cancel();
  ASSERT_TRUE(answers.WaitAll());
  // On a quiet ring no append would ever clear them: an ended wait
  // withdraws its subscription before it answers.
  EXPECT_EQ(RingPeer::Waiting(ring), 0u);
  // Ended waits are gone: an append and the ends of their contexts call
  // none of them again.
  ring.Append(Ev(Kind::Unsure));
  for (auto& ctx : ctxs) ctx->Cancel();
  std::this_thread::sleep_for(20ms);  // time for a second answer, were there one
  std::lock_guard lock(answers.mu);
  for (size_t i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(answers.calls[i], 1) << i;
    EXPECT_TRUE(answers.got[i].events.empty()) << i;
    EXPECT_EQ(answers.got[i].cursor, Cursor(0)) << i;
  }
}

TEST(Timers, RunInOrderOfTheirTimesUnlessWithdrawn) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto note = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      ran.push_back(v);
      cv.notify_all();
    };
  };
  Timers& timers = Timers::Process();
  timers.After(60ms, note(3));
  Timers::Id withdrawn = timers.After(20ms, note(99));
  timers.After(40ms, note(2));
  timers.After(-1ms, note(1));
  timers.Cancel(withdrawn);
  timers.Cancel(0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace tarnwick::watch
