/*
 * Tests the jail watcher in three layers: React, which turns one kernel jail note into ring
 * events, jails to watch and a resync flag; Kernel::Run over FakeKqueue, whose waits and
 * registration errors are scripted, with the jail list scripted by Harness; and Run over the
 * simulated host, where libjail's calls raise the notes. Harness wires the fake queue and a
 * jail-list function into a Kernel and a Ring, and after each run checks that every queue the run
 * opened is closed. The failure table pins each error's text and whether it counts as jail notes
 * being unsupported.
 */
#include "watch/kernel.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "sim/host.h"
#include "testutil/sim_env.h"

namespace tarnwick::watch {
namespace {

using namespace std::chrono_literals;
using platform::FB_EV_CLEAR;
using platform::FB_EV_EOF;
using platform::FB_EV_ERROR;
using platform::FB_EV_ONESHOT;
using platform::FB_NOTE_JAIL_ATTACH;
using platform::FB_NOTE_JAIL_CHILD;
using platform::FB_NOTE_JAIL_MULTI;
using platform::FB_NOTE_JAIL_REMOVE;
using platform::FB_NOTE_JAIL_SET;

// The ring's events as "kind" or "kind:jid", oldest first.
std::vector<std::string> Trace(const Ring& ring) {
  std::vector<std::string> out;
  // A cursor of the ring's own epoch at position 0 asks for everything the ring still holds, so
  // the trace covers the whole run; an event with jid 0 is written as its kind alone.
  Batch b = ring.Since(ring.epoch() + ":0");
  for (const Event& e : b.events) {
    std::string s(KindText(e.kind));
    if (e.jid != 0) s += ":" + std::to_string(e.jid);
    out.push_back(s);
  }
  return out;
}

// Same text form as the ring trace, so table rows compare React's events as plain strings.
std::vector<std::string> Trace(const Reaction& r) {
  std::vector<std::string> out;
  for (const Event& e : r.events) {
    std::string s(KindText(e.kind));
    if (e.jid != 0) s += ":" + std::to_string(e.jid);
    out.push_back(s);
  }
  return out;
}

// Each row is one note given to React. The rows show that a merged-child bit, a child id of zero
// or less, or the error flag each give "unsure" with resync; that set, attach and remove notes on
// ident 0 give nothing; that remove or end-of-file on a jail gives "removed", which wins over a
// set in the same note; and that a child with a positive id gives "created" and asks to watch that
// id.
TEST(React, NotesTable) {
  struct Case {
    const char* name;
    uintptr_t ident;
    uint16_t flags;
    uint32_t fflags;
    int64_t data;
    std::vector<std::string> events;
    std::vector<int64_t> watch;
    bool resync;
  } cases[] = {
      {"new child of the host", 0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 5, {"created:5"}, {5}, false},
      {"merged child notes", 0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD | FB_NOTE_JAIL_MULTI, 0, {"unsure"}, {}, true},
      {"merged bit with an id", 0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD | FB_NOTE_JAIL_MULTI, 5, {"unsure"}, {}, true},
      {"child note without an id", 0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 0, {"unsure"}, {}, true},
      {"child note with a negative id", 0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, -3, {"unsure"}, {}, true},
      {"error note", 0, FB_EV_ERROR, FB_NOTE_JAIL_CHILD, 5, {"unsure"}, {}, true},
      {"error note of a jail", 7, FB_EV_ERROR | FB_EV_EOF, FB_NOTE_JAIL_REMOVE, 0, {"unsure"}, {}, true},
      {"host never removed", 0, FB_EV_EOF, FB_NOTE_JAIL_REMOVE, 0, {}, {}, false},
      {"host never changed", 0, FB_EV_CLEAR, FB_NOTE_JAIL_SET | FB_NOTE_JAIL_ATTACH, 0, {}, {}, false},
      {"jail changed", 7, FB_EV_CLEAR, FB_NOTE_JAIL_SET, 0, {"changed:7"}, {}, false},
      {"process attached", 7, FB_EV_CLEAR, FB_NOTE_JAIL_ATTACH, 4242, {"changed:7"}, {}, false},
      {"removal note", 7, FB_EV_CLEAR, FB_NOTE_JAIL_REMOVE, 0, {"removed:7"}, {}, false},
      {"end of file alone", 7, FB_EV_EOF | FB_EV_ONESHOT, 0, 0, {"removed:7"}, {}, false},
      {"removal beats change",
       7,
       FB_EV_EOF | FB_EV_ONESHOT,
       FB_NOTE_JAIL_REMOVE | FB_NOTE_JAIL_SET,
       0,
       {"removed:7"},
       {},
       false},
      {"child then own removal",
       7,
       FB_EV_EOF,
       FB_NOTE_JAIL_CHILD | FB_NOTE_JAIL_REMOVE,
       9,
       {"created:9", "removed:7"},
       {9},
       false},
      {"merged child then change",
       7,
       FB_EV_CLEAR,
       FB_NOTE_JAIL_CHILD | FB_NOTE_JAIL_MULTI | FB_NOTE_JAIL_SET,
       0,
       {"unsure", "changed:7"},
       {},
       true},
      {"nothing asked for", 7, FB_EV_CLEAR, 0, 0, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reaction r = React(c.ident, c.flags, c.fflags, c.data);
    EXPECT_EQ(Trace(r), c.events);
    EXPECT_EQ(r.watch, c.watch);
    EXPECT_EQ(r.resync, c.resync);
  }
}

// A kernel event queue driven by a script: registrations are recorded and
// answered from a table of errors; each wait hands out the next scripted
// batch of notes (or error); when the script is spent the run's context is
// cancelled and the wait comes back empty.
class FakeKqueue : public platform::Kqueue {
 public:
  // One registration as the fake saw it; the defaulted == lets tests compare whole lists.
  struct Reg {
    uintptr_t ident;
    uint16_t flags;
    uint32_t fflags;
    bool operator==(const Reg&) const = default;
  };
  struct Wait {
    std::vector<platform::kevent> notes;
    int err = 0;  // the wait fails with this errno instead
  };

  // An eventfd stands in for the queue so each run gets a real descriptor that IsOpen can check
  // afterwards; open_err makes the open fail with that errno instead.
  int kqueue() override {
    if (open_err) {
      errno = open_err;
      return -1;
    }
    int fd = ::eventfd(0, EFD_CLOEXEC);
    fds.push_back(fd);
    return fd;
  }

  // Three kinds of call are told apart: a user-filter change (wake-up registration or trigger), a
  // single jail registration, and a wait with no changes.
  int kevent(int kq, const platform::kevent* changes, int nchanges, platform::kevent* events, int nevents,
             const struct timespec* timeout) override {
    // Every call must go to the queue opened last, so a run that opens a second queue and keeps
    // using the first fails here.
    EXPECT_EQ(kq, fds.back());
    // EV_ADD marks the wake-up as registered; NOTE_TRIGGER must follow that registration, and it
    // counts the trigger and wakes a kernel-like wait below.
    if (nchanges > 0 && changes[0].filter == platform::FB_EVFILT_USER) {
      EXPECT_EQ(nchanges, 1);
      EXPECT_EQ(changes[0].ident, kWakeIdent);
      std::lock_guard lock(mu);
      if (changes[0].flags & platform::FB_EV_ADD) wake_registered = true;
      if (changes[0].fflags & platform::FB_NOTE_TRIGGER) {
        EXPECT_TRUE(wake_registered);
        triggered = true;
        ++triggers;
        cv.notify_all();
      }
      return 0;
    }
    // The registration is recorded before its scripted errno is taken, so a failed one still shows
    // in regs; an ident whose deque is empty or missing always succeeds.
    if (nchanges > 0) {
      EXPECT_EQ(nchanges, 1);
      EXPECT_EQ(nevents, 0);
      EXPECT_EQ(changes[0].filter, platform::FB_EVFILT_JAIL);
      regs.push_back({changes[0].ident, changes[0].flags, changes[0].fflags});
      auto it = reg_err.find(changes[0].ident);
      if (it != reg_err.end() && !it->second.empty()) {
        int err = it->second.front();
        it->second.pop_front();
        if (err) {
          errno = err;
          return -1;
        }
      }
      return 0;
    }
    // Each wait must ask for kNotesPerWait notes and pass a one-second time-out.
    EXPECT_EQ(nevents, kNotesPerWait);
    EXPECT_NE(timeout, nullptr);
    if (timeout) {
      EXPECT_EQ(timeout->tv_sec, 1);
    }
    ++waits;
    // With wait_as_kernel the spent script blocks like a real kernel, ending only on the wake-up
    // trigger (or after 20 seconds with no notes), and hands back the user note.
    if (script.empty() && wait_as_kernel) {
      // As a kernel waits: until a note comes, here only the wake-up (a
      // test's bound instead of none).
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return triggered; })) return 0;
      triggered = false;
      events[0] = NoteOf(kWakeIdent, platform::FB_EV_CLEAR, 0, 0);
      events[0].filter = platform::FB_EVFILT_USER;
      return 1;
    }
    // A spent script ends the run by cancelling the shared context, then reports no notes as a
    // timed-out wait would.
    if (script.empty()) {
      if (ctx) ctx->Cancel();
      return 0;
    }
    Wait w = std::move(script.front());
    script.pop_front();
    // A scripted errno, such as EINTR (which the tests expect Run to retry) or EBADF (which they
    // expect to end the run with an error).
    if (w.err) {
      errno = w.err;
      return -1;
    }
    EXPECT_LE(static_cast<int>(w.notes.size()), nevents);
    for (size_t i = 0; i < w.notes.size(); ++i) events[i] = w.notes[i];
    return static_cast<int>(w.notes.size());
  }

  // Builds a jail-filter note; tests pass ident 0 for the host itself and a jail id otherwise.
  static platform::kevent NoteOf(uintptr_t ident, uint16_t flags, uint32_t fflags, int64_t data) {
    platform::kevent ev;
    ev.ident = ident;
    ev.filter = platform::FB_EVFILT_JAIL;
    ev.flags = flags;
    ev.fflags = fflags;
    ev.data = data;
    return ev;
  }

  int open_err = 0;
  std::map<uintptr_t, std::deque<int>> reg_err;  // errno per registration, in turn (0: success)
  std::deque<Wait> script;
  std::shared_ptr<base::Context> ctx;
  std::vector<Reg> regs;
  std::vector<int> fds;
  // Atomic because AnEndingContextWakesTheWait reads it while Run waits on another thread.
  std::atomic<int> waits{0};
  // When the script is spent, wait for the wake-up instead of ending the
  // run's context.
  bool wait_as_kernel = false;
  // Guards wake_registered, triggered and triggers across the run's thread and the thread that
  // triggers the wake-up.
  std::mutex mu;
  std::condition_variable cv;
  bool wake_registered = false;
  bool triggered = false;
  int triggers = 0;
};

// F_GETFD fails on a descriptor that is no longer open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One run of the watcher over the fake queue and a scripted jail list.
struct Harness {
  // Handing the fake the same context Run gets lets a spent script end the run.
  Harness() : ring_(kRingSize, base::RandomBytes, base::SystemTime().wall) {
    kq_.ctx = ctx_;
    kernel_.kqueue = &kq_;
    // Counts every call; a set error wins. Lists are handed out front first while more than one
    // remains, so the last repeats: jids_ = {{3}, {3, 4}} gives {3}, then {3, 4} on every later
    // call; an empty deque gives an empty list.
    kernel_.jids = [this]() -> base::Result<std::vector<int64_t>> {
      ++lists_;
      if (!jids_err_.ok()) return jids_err_;
      if (jids_.size() > 1) {
        auto out = jids_.front();
        jids_.pop_front();
        return out;
      }
      return jids_.empty() ? std::vector<int64_t>{} : jids_.front();
    };
  }

  // The start callback records how many events the ring held when the start finished, so a test
  // can tell which "unsure" events came before it.
  base::Error RunOnce() {
    started_ = 0;
    base::Error err = kernel_.Run(ctx_, ring_, [this] {
      ++started_;
      started_at_ = Trace(ring_).size();
    });
    // Run must close each queue it opened, on success and on failure alike.
    for (int fd : kq_.fds) EXPECT_FALSE(IsOpen(fd)) << "the queue outlived its run";
    return err;
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::shared_ptr<base::Context> ctx_ = base::Context::Background();
  FakeKqueue kq_;
  Kernel kernel_;
  Ring ring_;
  std::deque<std::vector<int64_t>> jids_;  // one list per call; the last repeats
  base::Error jids_err_;
  int lists_ = 0;
  int started_ = 0;
  size_t started_at_ = 0;
};

class KernelRun : public ::testing::Test, protected Harness {};

// The flags every jail and host registration is expected to carry, compared as a raw number.
constexpr uint16_t kAddClear = 0x21;

// The host (ident 0) is registered before each listed jail; the start lists a second time, finds
// the same jails, and only then records its "unsure".
TEST_F(KernelRun, StartWatchesTheHostAndEveryJailThenSaysUnsure) {
  jids_ = {{3, 8}};
  ASSERT_TRUE(RunOnce().ok());
  std::vector<FakeKqueue::Reg> want = {
      {0, kAddClear, 0x80000000}, {3, kAddClear, 0xf0000000}, {8, kAddClear, 0xf0000000}};
  EXPECT_EQ(kq_.regs, want);
  EXPECT_EQ(lists_, 2);  // the second pass found nothing new
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(started_at_, 0u);  // before the start's "unsure"
  EXPECT_EQ(Trace(ring_), std::vector<std::string>{"unsure"});
}

// Each list adds a jail until {3, 4, 5} repeats the previous {4, 3, 5} in another order, which
// ends the scan after four lists; each jail is registered once.
TEST_F(KernelRun, RescanWatchesJailsThatAppearWhileListing) {
  jids_ = {{3}, {3, 4}, {4, 3, 5}, {3, 4, 5}};
  ASSERT_TRUE(RunOnce().ok());
  std::vector<uintptr_t> idents;
  for (const auto& r : kq_.regs) idents.push_back(r.ident);
  EXPECT_EQ(idents, (std::vector<uintptr_t>{0, 3, 4, 5}));
  EXPECT_EQ(lists_, 4);
}

TEST_F(KernelRun, NotesBecomeEventsInOrder) {
  jids_ = {{3}};
  kq_.script = {
      {{FakeKqueue::NoteOf(3, FB_EV_CLEAR, FB_NOTE_JAIL_SET, 0)}},
      {{FakeKqueue::NoteOf(3, FB_EV_CLEAR, FB_NOTE_JAIL_ATTACH, 77),
        FakeKqueue::NoteOf(3, FB_EV_EOF | FB_EV_ONESHOT, FB_NOTE_JAIL_REMOVE | FB_NOTE_JAIL_SET, 0)}},
      {{}, EINTR},  // repeated, not a failure
      {{FakeKqueue::NoteOf(0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 9)}},
  };
  // Replaces the list above: the start reads {3} twice and settles, and the rescan after the child
  // note reads {9}.
  jids_ = {{3}, {3}, {9}};  // the rescan after the new jail lists it
  // The EINTR wait is retried and records nothing; removal beats the set in the same note, so 3
  // gets one "removed".
  ASSERT_TRUE(RunOnce().ok());
  EXPECT_EQ(Trace(ring_), (std::vector<std::string>{"unsure", "changed:3", "changed:3", "removed:3", "created:9",
                                                    "unsure"}));
  // The new jail is watched before its "created" is recorded, and again by
  // the rescan.
  std::vector<uintptr_t> idents;
  for (const auto& r : kq_.regs) idents.push_back(r.ident);
  EXPECT_EQ(idents, (std::vector<uintptr_t>{0, 3, 9, 9}));
}

// The three notes are a merged child, a child without an id and an error note; each is expected to
// bring a rescan and its own "unsure".
TEST_F(KernelRun, AmbiguousNotesGiveOneUnsureAfterARescan) {
  jids_ = {{}};
  kq_.script = {
      {{FakeKqueue::NoteOf(0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD | FB_NOTE_JAIL_MULTI, 0)}},
      {{FakeKqueue::NoteOf(0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 0)}},
      {{FakeKqueue::NoteOf(0, FB_EV_ERROR, 0, EOVERFLOW)}},
  };
  ASSERT_TRUE(RunOnce().ok());
  EXPECT_EQ(Trace(ring_), (std::vector<std::string>{"unsure", "unsure", "unsure", "unsure"}));
  EXPECT_EQ(lists_, 4);  // the start's and one per ambiguous note
}

TEST_F(KernelRun, AJailGoneBeforeItCouldBeWatched) {
  jids_ = {{}};
  // Jail 5 ends before its registration, so the kernel answers ENOENT.
  kq_.reg_err[5] = {ENOENT};
  kq_.script = {{{FakeKqueue::NoteOf(0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 5)}}};
  ASSERT_TRUE(RunOnce().ok());
  // The failed registration is expected to give an "unsure" before "created:5" rather than end the
  // run, and the rescan adds the last one.
  EXPECT_EQ(Trace(ring_), (std::vector<std::string>{"unsure", "unsure", "created:5", "unsure"}));
}

// Jail 4 is gone when the start registers it; the "unsure" for that comes before the start
// callback, which started_at_ of 1 shows, and the start's own comes after.
TEST_F(KernelRun, StartRecordsUnsureForJailsGoneWhileListing) {
  jids_ = {{3, 4}, {3}};
  kq_.reg_err[4] = {ENOENT};
  ASSERT_TRUE(RunOnce().ok());
  EXPECT_EQ(Trace(ring_), (std::vector<std::string>{"unsure", "unsure"}));
  EXPECT_EQ(started_at_, 1u);
}

// Each row gives a failure's full text, whether it wraps ErrJailNotesUnsupported, and whether the
// start finished first. EINVAL, ENOSYS and EPERM on a registration count as unsupported; other
// errnos keep their plain text.
TEST(KernelRunFailures, FailuresAndTheirTexts) {
  constexpr char kUnsupported[] = "jail notes (EVFILT_JAIL) are not available on this platform: ";
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string text;
    bool unsupported;
    bool started;
  } cases[] = {
      {"queue cannot open", [](Harness& t) { t.kq_.open_err = EMFILE; }, "kqueue: too many open files", false,
       false},
      {"host without jail notes (EINVAL)", [](Harness& t) { t.kq_.reg_err[0] = {EINVAL}; },
       std::string(kUnsupported) + "watching this jail's children: invalid argument", true, false},
      {"host without jail notes (ENOSYS)", [](Harness& t) { t.kq_.reg_err[0] = {ENOSYS}; },
       std::string(kUnsupported) + "watching this jail's children: function not implemented", true, false},
      {"host refuses (EPERM)", [](Harness& t) { t.kq_.reg_err[0] = {EPERM}; },
       std::string(kUnsupported) + "watching this jail's children: operation not permitted", true, false},
      {"host registration fails otherwise", [](Harness& t) { t.kq_.reg_err[0] = {ENOMEM}; },
       "watching this jail's children: cannot allocate memory", false, false},
      {"jail registration refused", [](Harness& t) {
         t.jids_ = {{4}};
         t.kq_.reg_err[4] = {EINVAL};
       },
       std::string(kUnsupported) + "watching jail 4: invalid argument", true, false},
      {"jail registration fails otherwise", [](Harness& t) {
         t.jids_ = {{4}};
         t.kq_.reg_err[4] = {EIO};
       },
       "watching jail 4: input/output error", false, false},
      {"jail list unreadable", [](Harness& t) { t.jids_err_ = base::Error::New("kernel walk failed"); },
       "listing jails to watch: kernel walk failed", false, false},
      {"jail list never settles", [](Harness& t) {
         // Seventeen different lists never repeat one another, so the listing is expected to give
         // up, with a text naming 16 passes.
         for (int64_t i = 1; i <= 17; ++i) t.jids_.push_back({i});
       },
       "listing jails to watch: they kept changing through 16 passes", false, false},
      {"wait fails", [](Harness& t) { t.kq_.script = {{{}, EBADF}}; }, "kevent: bad file descriptor", false,
       true},
      {"new jail cannot be watched", [](Harness& t) {
         t.kq_.reg_err[6] = {EIO};
         t.kq_.script = {{{FakeKqueue::NoteOf(0, FB_EV_CLEAR, FB_NOTE_JAIL_CHILD, 6)}}};
       },
       "watching jail 6: input/output error", false, true},
      {"rescan after a note fails", [](Harness& t) {
         t.jids_ = {{}, {}, {}};
         t.kq_.script = {{{FakeKqueue::NoteOf(0, FB_EV_ERROR, 0, EIO)}}};
         // The start's single empty list succeeds, so the start finishes; the error note's rescan
         // then gets the failure.
         t.kernel_.jids = [&t]() -> base::Result<std::vector<int64_t>> {
           if (++t.lists_ > 1) return base::Error::New("gone");
           return std::vector<int64_t>{};
         };
       },
       "listing jails to watch: gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.arrange(t);
    base::Error err = t.RunOnce();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(base::Is(err, ErrJailNotesUnsupported()), c.unsupported);
    EXPECT_EQ(t.started_, c.started ? 1 : 0);
    // No "unsure" of a start that did not finish.
    if (!c.started) {
      // A run that failed before finishing its start leaves the ring empty.
      EXPECT_TRUE(Trace(t.ring_).empty());
    }
  }
  // The sentinel's own text is the prefix every unsupported failure above begins with.
  EXPECT_EQ(ErrJailNotesUnsupported().message(), "jail notes (EVFILT_JAIL) are not available on this platform");
}

// The end of the context, on another thread, wakes a wait that would not
// end by itself for long: the run ends at once, not at the wait's time-out.
TEST_F(KernelRun, AnEndingContextWakesTheWait) {
  // The fake now blocks for up to 20 seconds, so only the wake-up trigger can end the run within
  // the ten-second bound below.
  kq_.wait_as_kernel = true;
  auto run = std::async(std::launch::async, [this] { return RunOnce(); });
  // Polls for up to five seconds until Run is inside its first wait before cancelling.
  for (int i = 0; i < 500 && kq_.waits.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(kq_.waits.load(), 0);
  ctx_->Cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the wait was not woken";
  EXPECT_TRUE(run.get().ok());
  // One cancellation must give exactly one trigger.
  EXPECT_EQ(kq_.triggers, 1);
}

TEST_F(KernelRun, AnEndedContextEndsTheLoopWithoutError) {
  // Cancelled before the run: the start is still expected to finish and call back once, but the
  // loop must end without a single wait.
  ctx_->Cancel();
  EXPECT_TRUE(RunOnce().ok());
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(kq_.waits, 0);
}

// Over the simulated host: what libjail's calls do to jails reaches the ring.
class KernelOverSim : public ::testing::Test {
 protected:
  // The simulated queue reads the same state directory as SimEnv, so libjail calls made through
  // env_ raise its notes.
  KernelOverSim() : kq_(env_.store()), ring_(kRingSize, base::RandomBytes, base::SystemTime().wall) {
    kernel_.kqueue = &kq_;
    // Lists the simulated jails, leaving out dying ones.
    kernel_.jids = [this]() -> base::Result<std::vector<int64_t>> {
      std::vector<int64_t> out;
      base::Error err = env_.store().Read([&](const sim::State& s) {
        for (const auto& j : s.jails) {
          if (!j.dying) out.push_back(j.jid);
        }
      });
      if (err) return err;
      return out;
    };
  }
  // Cancelling and waiting here keeps the background Run from outliving env_ and ring_, which it
  // uses.
  ~KernelOverSim() override {
    ctx_->Cancel();
    if (run_.valid()) run_.wait();
  }

  void Start() {
    run_ = std::async(std::launch::async, [this] { return kernel_.Run(ctx_, ring_, [] {}); });
    // The cursor is from the ring's start, so the first Next also sees the start's "unsure".
    cursor_ = ring_.epoch() + ":0";
  }

  // The next events, waiting a few seconds at most for the first.
  std::vector<std::string> Next(size_t count) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Each wait is bounded at 500 ms so the five-second deadline is checked between waits; a
      // resync would mean events were lost.
      Batch b = ring_.Wait(ctx_, cursor_, 500ms);
      EXPECT_FALSE(b.resync);
      cursor_ = b.cursor;
      for (const Event& e : b.events) {
        std::string s(KindText(e.kind));
        if (e.jid != 0) s += ":" + std::to_string(e.jid);
        out.push_back(s);
      }
    }
    return out;
  }

  // Creates a persistent jail through libjail's calls with its root under the temporary directory;
  // the jail id, or -1.
  int CreateJail(const std::string& name) {
    std::vector<platform::jailparam> jp(3);
    auto& jails = env_.jails();
    std::string root = env_.Dir("roots/" + name);
    const char* keys[] = {"name", "path", "persist"};
    const std::string values[] = {name, root, "true"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(jails.jailparam_init(&jp[i], keys[i]), 0);
      EXPECT_EQ(jails.jailparam_import(&jp[i], values[i].c_str()), 0);
    }
    int jid = jails.jailparam_set(jp.data(), 3, platform::FB_JAIL_CREATE);
    jails.jailparam_free(jp.data(), 3);
    return jid;
  }

  testutil::SimEnv env_;
  sim::SimKqueue kq_;
  Kernel kernel_;
  Ring ring_;
  std::shared_ptr<base::Context> ctx_ = base::Context::Background();
  std::future<base::Error> run_;
  std::string cursor_;
};

TEST_F(KernelOverSim, CreatedChangedRemoved) {
  int web = CreateJail("web");
  ASSERT_GT(web, 0);
  Start();
  EXPECT_EQ(Next(1), std::vector<std::string>{"unsure"});
  int db = CreateJail("db");
  ASSERT_GT(db, 0);
  // A jail created while watching is expected to give "created" and then the rescan's "unsure".
  EXPECT_EQ(Next(2), (std::vector<std::string>{"created:" + std::to_string(db), "unsure"}));
  ASSERT_EQ(env_.jails().jail_remove(web), 0);
  EXPECT_EQ(Next(1), std::vector<std::string>{"removed:" + std::to_string(web)});
  ASSERT_EQ(env_.jails().jail_remove(db), 0);
  EXPECT_EQ(Next(1), std::vector<std::string>{"removed:" + std::to_string(db)});
  // Ending the context must end the run without error within the bound.
  ctx_->Cancel();
  ASSERT_EQ(run_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(KernelOverSim, HostWithoutJailNotes) {
  // A kernel before the jail note filter (FreeBSD 13 and 14).
  env_.Update([](sim::State& s) { s.jail_events = false; });
  // Runs on this thread: the host registration fails at once, before any wait.
  base::Error err = kernel_.Run(ctx_, ring_, [] {});
  EXPECT_TRUE(base::Is(err, ErrJailNotesUnsupported())) << err.message();
  EXPECT_EQ(err.message(),
            "jail notes (EVFILT_JAIL) are not available on this platform: watching this jail's children: "
            "invalid argument");
}

}  // namespace
}  // namespace tarnwick::watch
