/*
 * Tests the jail.watch tool. JIDsFrom reads jail ids from the kernel. A deferred handler answers
 * from a shared Ring of events addressed by "epoch:seq" cursors and completes each call through an
 * mcp::ToolCompletion, possibly later from another thread. The fixture shares its WatcherStatus
 * and Ring with the handler, so appending an event or failing the status acts on waiting calls at
 * once. The tests pin resync rules, wait caps and cancellation, argument errors, and sharing of
 * answers among waiters. They also cover registration with its description and schema, and,
 * through a WaitingQueue that blocks like a kernel queue, how the runtime's Stop ends and joins
 * the watcher.
 */
#include "jailsvc/watch_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fakes.h"
#include "testutil/threads.h"
#include "testutil/tool_args.h"

namespace tarnwick::jailsvc {
namespace {

using namespace std::chrono_literals;
using base::json::Value;

TEST(WatchTool, JIDsOfTheRunningJails) {
  auto kernel = std::make_shared<testutil::FakeKernel>();
  kernel->jails = {testutil::RunningJail("web", 3), testutil::RunningJail("odd", 0), testutil::RunningJail("db", 9),
                   testutil::RunningJail("neg", -2), testutil::RunningJail("mail", 4)};
  // Only positive jids are kept, in kernel order: from 3, 0, 9, -2, 4 it gives 3, 9, 4.
  auto jids = JIDsFrom(kernel);
  base::Result<std::vector<int64_t>> got = jids();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<int64_t>{3, 9, 4}));
  kernel->list_error = base::Error::New("kernel unreadable");
  got = jids();
  ASSERT_FALSE(got.ok());
  // The kernel's error is passed on as the same error, not a copy with new text.
  EXPECT_TRUE(got.error().same(kernel->list_error));
}

// The result a call of a tool that answers later completes.
class Completion final : public mcp::ToolCompletion {
 public:
  // A promise may be set only once. Every call is counted, but only the first sets the value;
  // later ones return false, so the count shows whether a call was completed more than once.
  bool Complete(base::Result<Value> result) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (calls_ > 1) return false;
    answer_.set_value(std::move(result));
    return true;
  }
  // get_future may be taken only once per promise, so each Completion's future is fetched once.
  std::future<base::Result<Value>> future() { return answer_.get_future(); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::promise<base::Result<Value>> answer_;
};

// The handler over a watcher status and ring of the test's own.
class WatchHandler : public ::testing::Test {
 protected:
  // Waits (bounded) for the call's answer.
  base::Result<Value> Call(const std::string& args, std::shared_ptr<base::Context> ctx = nullptr) {
    // Waits at most 30 seconds and turns a missing answer into an error rather than hanging the
    // test.
    auto done = std::make_shared<Completion>();
    auto answer = done->future();
    Start(args, ctx, done);
    if (answer.wait_for(30s) != std::future_status::ready) return base::Error::New("no answer");
    return answer.get();
  }
  void Start(const std::string& args, std::shared_ptr<base::Context> ctx, std::shared_ptr<mcp::ToolCompletion> done) {
    mcp::RequestContext rc = mcp::RequestContext::Background();
    // A given context replaces the background one, so the test can cancel the call.
    if (ctx) rc.ctx = std::move(ctx);
    handler_(rc, testutil::Args(args), std::move(done));
  }
  std::future<base::Result<Value>> CallAsync(const std::string& args, std::shared_ptr<base::Context> ctx) {
    // Runs the call on its own thread, so the test can append events while it waits.
    return std::async(std::launch::async, [this, args, ctx] { return Call(args, ctx); });
  }
  void Append(watch::Kind kind, int64_t jid = 0) {
    watch::Event e;
    e.kind = kind;
    e.jid = jid;
    ring_->Append(e);
  }
  // Cursors are the ring's epoch, a colon and a sequence number.
  std::string Cursor(uint64_t seq) { return ring_->epoch() + ":" + std::to_string(seq); }

  std::shared_ptr<agentsvc::Runtime> rt_ = testutil::TestRuntime();
  std::shared_ptr<watch::WatcherStatus> status_ = std::make_shared<watch::WatcherStatus>();  // running
  // The fixture's ring takes RandomBytes and the wall clock, and the handler below is built over
  // this ring and this status.
  std::shared_ptr<watch::Ring> ring_ =
      std::make_shared<watch::Ring>(watch::kRingSize, base::RandomBytes, base::SystemTime().wall);
  mcp::DeferredToolHandler handler_ = JailWatchHandler(status_, ring_, *rt_);
};

TEST_F(WatchHandler, FirstCallResyncsAtOnce) {
  // The ring holds one event at seq 1.
  Append(watch::Kind::Unsure);
  // No usable cursor, whether from an empty object, empty text, only waitMs, an empty cursor or a
  // null wait. Each answers at once with resync, no events, and the cursor at the latest seq, even
  // when 25000 ms of waiting is asked for.
  for (const char* args : {"{}", "", R"({"waitMs":25000})", R"({"cursor":"","waitMs":null})"}) {
    SCOPED_TRACE(args);
    base::Result<Value> got = Call(args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    Value agent = rt_->ID().ToJson();
    EXPECT_EQ(base::json::Write(*got), R"({"agent":)" + base::json::Write(agent) + R"(,"cursor":")" + Cursor(1) +
                                           R"(","events":[],"resync":true})");
  }
}

TEST_F(WatchHandler, EventsAfterTheCursor) {
  Append(watch::Kind::Unsure);
  Append(watch::Kind::Created, 5);
  Append(watch::Kind::Removed, 5);
  // From seq 1 only seqs 2 and 3 come back, and the cursor moves to the latest, 3.
  base::Result<Value> got = Call(R"({"cursor":")" + Cursor(1) + R"(","waitMs":0})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Find("cursor")->as_string(), Cursor(3));
  EXPECT_FALSE(got->Find("resync")->as_bool());
  const auto& events = got->Find("events")->items();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(base::json::Write(*events[0].Find("kind")), R"("created")");
  EXPECT_EQ(events[0].Find("jid")->as_double(), 5);
  EXPECT_EQ(events[1].Find("seq")->as_double(), 3);
  // An overrun or foreign cursor is a resync, never an error.
  for (std::string cursor : {std::string("0123456789abcdef:2"), Cursor(4), std::string("garbage")}) {
    got = Call(R"({"cursor":")" + cursor + R"("})");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->Find("resync")->as_bool());
    EXPECT_EQ(got->Find("cursor")->as_string(), Cursor(3));
  }
}

// Answers that are alike are made once and shared; one made for another
// cursor, or before the identity changed, is never handed out.
TEST_F(WatchHandler, EachAnswerFollowsItsCursorAndTheIdentityOfTheMoment) {
  Append(watch::Kind::Unsure);
  Append(watch::Kind::Created, 5);
  Append(watch::Kind::Removed, 5);
  auto events_of = [](const base::Result<Value>& got) {
    std::vector<double> seqs;
    if (got.ok()) {
      for (const Value& e : got->Find("events")->items()) seqs.push_back(e.Find("seq")->as_double());
    }
    return seqs;
  };
  base::Result<Value> from1 = Call(R"({"cursor":")" + Cursor(1) + R"(","waitMs":0})");
  base::Result<Value> from2 = Call(R"({"cursor":")" + Cursor(2) + R"(","waitMs":0})");
  EXPECT_EQ(events_of(from1), (std::vector<double>{2, 3}));
  EXPECT_EQ(events_of(from2), (std::vector<double>{3}));
  // A repeat from cursor 1 without waitMs still answers at once, since events are already past
  // that cursor.
  EXPECT_EQ(events_of(Call(R"({"cursor":")" + Cursor(1) + R"("})")), (std::vector<double>{2, 3}));

  agent::Identity renamed = rt_->ID();
  renamed.hostname = "renamed.example";
  // The agent in later answers follows the identity current at answer time.
  rt_->SetIdentity(renamed);
  base::Result<Value> again = Call(R"({"cursor":")" + Cursor(1) + R"(","waitMs":0})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Find("agent")->Find("hostname")->as_string(), "renamed.example");
  EXPECT_EQ(events_of(again), (std::vector<double>{2, 3}));

  // Waits ended by one event, then a call from an older cursor.
  auto first = CallAsync(R"({"cursor":")" + Cursor(3) + R"(","waitMs":10000})", base::Context::Background());
  auto second = CallAsync(R"({"cursor":")" + Cursor(3) + R"(","waitMs":10000})", base::Context::Background());
  // 20 ms without an answer shows the calls are waiting, not answering at once.
  ASSERT_EQ(second.wait_for(20ms), std::future_status::timeout);
  Append(watch::Kind::Changed, 7);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(events_of(first.get()), (std::vector<double>{4}));
  EXPECT_EQ(events_of(second.get()), (std::vector<double>{4}));
  // An older cursor then gets both the event it missed earlier and the new one.
  EXPECT_EQ(events_of(Call(R"({"cursor":")" + Cursor(2) + R"("})")), (std::vector<double>{3, 4}));
}

TEST_F(WatchHandler, WaitTimes) {
  Append(watch::Kind::Unsure);
  struct Case {
    std::string wait;  // the "waitMs" member, or empty for none
    bool waits;
  } cases[] = {{R"(,"waitMs":0)", false}, {R"(,"waitMs":-5)", false}, {R"(,"waitMs":-9223372036854775808)", false},
               {"", true}, {R"(,"waitMs":null)", true}, {R"(,"waitMs":100000)", true}, {R"(,"waitMs":30)", true}};
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    auto ctx = base::Context::Background();
    const std::string args = R"({"cursor":")" + Cursor(1) + "\"" + c.wait + "}";
    const Clock::time_point start = Clock::now();
    // The answer time is kept as a tick count, so an atomic can carry it back from the call's
    // thread.
    auto answered_at = std::make_shared<std::atomic<Clock::rep>>(0);
    auto call = std::async(std::launch::async, [this, args, ctx, answered_at] {
      base::Result<Value> got = Call(args, ctx);
      answered_at->store(Clock::now().time_since_epoch().count());
      return got;
    });
    if (c.waits) {
      std::this_thread::sleep_for(20ms);
    } else {
      // A call that does not wait must be answered before the cancel below.
      EXPECT_EQ(call.wait_for(5s), std::future_status::ready);
    }
    // A waiting call ends as soon as its caller goes away.
    ctx->Cancel();
    // Every call is answered after the cancel, whether it waited or not.
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    // One that waits answers no sooner than its cap (30 ms at the least) or
    // the cancel 20 ms after it began, whatever the scheduler did meanwhile.
    if (c.waits) {
      // Either end of the wait, the 30 ms cap or the cancel at about 20 ms, comes no sooner than
      // 20 ms after start.
      EXPECT_GE(Clock::time_point(Clock::duration(answered_at->load())) - start, 20ms);
    }
    base::Result<Value> got = call.get();
    // A wait ended by cancel or cap is a normal answer: no events and the cursor unchanged, not an
    // error.
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->Find("events")->items().empty());
    EXPECT_EQ(got->Find("cursor")->as_string(), Cursor(1));
  }
}

TEST_F(WatchHandler, AnEventEndsTheWait) {
  Append(watch::Kind::Unsure);
  auto call = CallAsync(R"({"cursor":")" + Cursor(1) + R"(","waitMs":10000})", base::Context::Background());
  // Not ready after 20 ms shows the call is really waiting on its 10000 ms cap.
  EXPECT_EQ(call.wait_for(20ms), std::future_status::timeout);
  Append(watch::Kind::Changed, 7);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  base::Result<Value> got = call.get();
  ASSERT_TRUE(got.ok());
  // The event appended during the wait is the only one returned.
  ASSERT_EQ(got->Find("events")->items().size(), 1u);
  EXPECT_EQ(got->Find("events")->items()[0].Find("kind")->as_string(), "changed");
}

TEST_F(WatchHandler, BadArguments) {
  struct Case {
    std::string args;
    std::string text;
  } cases[] = {
      {R"({"waitMs":"10"})", R"(jail.watch: cannot decode string into the integer field "waitMs")"},
      {R"({"waitMs":1.5})", R"(jail.watch: cannot decode number 1.5 into the integer field "waitMs")"},
      {R"({"waitMs":9223372036854775808})",
       R"(jail.watch: cannot decode number 9223372036854775808 into the integer field "waitMs": out of range)"},
      {R"({"cursor":5})", R"(jail.watch: cannot decode number into the text field "cursor")"},
      {"[]", "jail.watch: cannot decode array into an object"},
  };
  for (const Case& c : cases) {
    base::Result<Value> got = Call(c.args);
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error().message(), c.text);
  }
  // Unknown keys are ignored; keys match without regard to letter case.
  base::Result<Value> got = Call(R"({"WAITMS":0,"other":true})");
  ASSERT_TRUE(got.ok());
}

TEST_F(WatchHandler, NoWaitWhileTheWatcherIsNotRunning) {
  // While the watcher is starting, a call that asks to wait fails at once with a retry hint.
  status_->Fail(watch::ErrWatcherStarting());
  base::Result<Value> got = Call(R"({"waitMs":25000})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "jail watching is starting; retry shortly, or poll jail.state");
  // Any other failure is reported as stopped and restarting, with the cause in parentheses.
  status_->Fail(base::Error::New("kevent: bad file descriptor"));
  got = Call(R"({"waitMs":25000})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "jail watching stopped (kevent: bad file descriptor) and is restarting; retry shortly, or poll "
            "jail.state");
}

using testutil::ThreadCount;

TEST_F(WatchHandler, WaitingCallsHoldNoThreadAndOneEventAnswersEachOnce) {
  Append(watch::Kind::Unsure);
  // Once, so that the threads that last (the timers', the answer threads)
  // are there before counting.
  ASSERT_TRUE(Call(R"({"cursor":")" + Cursor(1) + R"(","waitMs":1})").ok());
  const size_t before = ThreadCount();
  constexpr int kCalls = 500;
  std::vector<std::shared_ptr<Completion>> calls;
  std::vector<std::future<base::Result<Value>>> answers;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_shared<Completion>());
    answers.push_back(calls.back()->future());
    Start(R"({"cursor":")" + Cursor(1) + R"(","waitMs":20000})", base::Context::Background(), calls.back());
  }
  // 500 pending calls add no threads, so waiting calls are parked rather than each holding a
  // thread.
  EXPECT_LE(ThreadCount(), before);
  // No call is completed before an event arrives.
  for (auto& c : calls) EXPECT_EQ(c->calls(), 0);
  Append(watch::Kind::Created, 5);
  std::string first;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(answers[i].wait_for(5s), std::future_status::ready) << i;
    base::Result<Value> got = answers[i].get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::string text = base::json::Write(*got);
    if (i == 0) first = text;
    // Every waiter gets the same text, one answer shared by all calls from the same cursor.
    EXPECT_EQ(text, first);
  }
  EXPECT_NE(first.find(R"("cursor":")" + Cursor(2) + R"(","events":[{"seq":2,"kind":"created","jid":5,"at":")"),
            std::string::npos)
      << first;
  Append(watch::Kind::Removed, 5);
  // A second event completes none of them again: each completion ran exactly once.
  for (auto& c : calls) EXPECT_EQ(c->calls(), 1);
}

TEST_F(WatchHandler, TheWatchersFailureEndsEveryWaitingCallAtOnce) {
  constexpr int kCalls = 200;
  std::vector<std::future<base::Result<Value>>> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto done = std::make_shared<Completion>();
    answers.push_back(done->future());
    // Nothing has been appended, so every call from seq 0 waits.
    Start(R"({"cursor":")" + Cursor(0) + R"("})", base::Context::Background(), done);
  }
  // Failing the status ends every waiter with the restart message, without any event.
  status_->Fail(base::Error::New("kevent: bad file descriptor"));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    base::Result<Value> got = a.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "jail watching stopped (kevent: bad file descriptor) and is restarting; retry shortly, or poll "
              "jail.state");
  }
}

TEST(WatchTool, RegistersWithItsDescriptionAndSchema) {
  auto rt = testutil::TestRuntime();
  mcp::Registry registry;
  // NoJailNotes stands in for a kernel queue with no jail notes, so the watcher cannot start.
  RegisterWatch(*rt, registry, std::make_shared<testutil::FakeKernel>(), &testutil::NoJailNotes(),
                base::SystemTime().wall);
  std::vector<mcp::Tool> tools = registry.List();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "jail.watch");
  EXPECT_EQ(tools[0].description,
            "Wait for the host's jails to change, instead of polling.\n\nPass the cursor from your last answer (none "
            "the first time). Returns at once with events since then, or waits up to waitMs (default and maximum "
            "25000) for one. Each event says created, removed, changed or unsure, with the jail id when known; on "
            "any event, re-read jail.state.\nresync true means this agent cannot say exactly what you missed (your "
            "first call, an agent restart, or too many events): re-read jail.state, then continue from the returned "
            "cursor. An error saying watching is not available means this host cannot watch: poll jail.state "
            "instead. One saying it stopped and is restarting: retry shortly, re-reading jail.state. Read-only.");
  EXPECT_EQ(
      base::json::Write(tools[0].input_schema),
      R"({"properties":{"cursor":{"description":"The cursor from the previous answer; omit on the first call.",)"
      R"("type":"string"},"waitMs":{"description":"How long to wait for a change, in milliseconds (0 to 25000).",)"
      R"("type":"integer"}},"type":"object"})");
  // Over a host without jail notes the watcher stops for good, and the tool
  // says so.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The status reads as starting until the watcher's first attempt fails, so the call is repeated
  // until the message changes, for up to 5 s.
  while (std::chrono::steady_clock::now() < deadline) {
    // A default Value is passed as the arguments.
    base::Result<Value> got = registry.Find("jail.watch")->Call(mcp::RequestContext::Background(), Value());
    ASSERT_FALSE(got.ok());
    text = got.error().message();
    if (text.find("starting") == std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(text,
            "jail watching is not available on this host (jail notes (EVFILT_JAIL) are not available on this "
            "platform: watching this jail's children: invalid argument); poll jail.state instead");
}

// A kernel queue that waits as a kernel does, until a note or its
// time-out: here the only note is the user event that wakes it.
class WaitingQueue : public platform::Kqueue {
 public:
  int kqueue() override {
    std::lock_guard lock(mu_);
    // An eventfd gives a real descriptor, so the test can tell afterwards whether the watcher
    // closed it.
    fd_ = ::eventfd(0, EFD_CLOEXEC);
    return fd_;
  }
  int kevent(int, const platform::kevent* changes, int nchanges, platform::kevent* events, int nevents,
             const struct timespec* timeout) override {
    std::unique_lock lock(mu_);
    for (int i = 0; i < nchanges; ++i) {
      // A change that triggers the user filter wakes a pending wait; this is how the watcher is
      // woken to stop.
      if (changes[i].filter == platform::FB_EVFILT_USER && (changes[i].fflags & platform::FB_NOTE_TRIGGER)) {
        triggered_ = true;
        cv_.notify_all();
      }
    }
    // A call that only submits changes returns at once without waiting.
    if (nevents == 0) return 0;
    waiting_ = true;
    cv_.notify_all();
    // Only whole seconds of the time-out are used; with none it waits up to 30 s.
    auto limit = timeout ? std::chrono::seconds(timeout->tv_sec) : std::chrono::seconds(30);
    bool woken = cv_.wait_for(lock, limit, [&] { return triggered_; });
    waiting_ = false;
    if (!woken) return 0;
    // The trigger is used up, so one trigger wakes one wait.
    triggered_ = false;
    // The single returned event is a user-filter event, as a woken kernel queue would report.
    events[0] = platform::kevent{};
    events[0].filter = platform::FB_EVFILT_USER;
    return 1;
  }
  // Waits (bounded) until the watcher waits in kevent.
  bool WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_; });
  }
  bool Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int fd() {
    std::lock_guard lock(mu_);
    return fd_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  bool waiting_ = false;
  bool triggered_ = false;
};

// The runtime's stop ends the watcher: its wait is woken, its run ends (its
// queue closed) and its thread is joined before Stop returns, so nothing of
// it outlives the agent.
TEST(WatchTool, TheRuntimesStopEndsAndJoinsTheWatcher) {
  auto rt = testutil::TestRuntime();
  mcp::Registry registry;
  WaitingQueue queue;
  RegisterWatch(*rt, registry, std::make_shared<testutil::FakeKernel>(), &queue, base::SystemTime().wall);
  // The watcher must be blocked in kevent before Stop, so Stop has a real wait to break.
  ASSERT_TRUE(queue.WaitUntilWaiting());
  const int fd = queue.fd();
  ASSERT_GE(fd, 0);
  // Stop runs on another thread, so a Stop that never returns fails the test after 10 s instead of
  // hanging it.
  auto stopped = std::async(std::launch::async, [&] { rt->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Once Stop returns, the watcher is no longer in its wait.
  EXPECT_FALSE(queue.Waiting());
  // fcntl on a closed descriptor returns -1, which shows the run closed its queue before Stop
  // returned.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the run still holds its queue";
  // The tool says watching stopped rather than waiting on.
  base::Result<Value> got = registry.Find("jail.watch")->Call(mcp::RequestContext::Background(), Value());
  ASSERT_FALSE(got.ok());
  // After Stop the tool reports that the watcher stopped instead of taking waits.
  EXPECT_NE(got.error().message().find("the jail watcher stopped"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace tarnwick::jailsvc
