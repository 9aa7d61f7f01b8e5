#include "sim/host.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "sim/kernel.h"
#include "testutil/sim_env.h"
#include "testutil/wait.h"

namespace tarnwick::sim {
namespace {

constexpr uint32_t kAllNotes = 0xf0000000;

class KqueueTest : public testutil::SimTest {
 protected:
  KqueueTest() : kq_(store()) {}
  ~KqueueTest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Open() {
    fd_ = kq_.kqueue();
    ASSERT_GE(fd_, 0);
  }

  // Registers `ident` for `notes` with FB_EV_ADD|FB_EV_CLEAR; the kevent result.
  int Watch(uintptr_t ident, uint32_t notes) {
    struct platform::kevent c;
    c.ident = ident;
    c.filter = platform::FB_EVFILT_JAIL;
    c.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
    c.fflags = notes;
    return kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr);
  }

  // The events ready now (waits at most `ms`).
  std::vector<struct platform::kevent> Events(long ms = 0) {
    struct platform::kevent out[8];
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000};
    int n = kq_.kevent(fd_, nullptr, 0, out, 8, &ts);
    EXPECT_GE(n, 0) << std::strerror(errno);
    return std::vector<struct platform::kevent>(out, out + std::max(n, 0));
  }

  SimKqueue kq_;
  int fd_ = -1;
};

TEST_F(KqueueTest, ChildNotesFoldUntilDelivered) {
  Open();
  ASSERT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), 0);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Persistent("web"), 1);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, 0u);
  EXPECT_EQ(ev[0].filter, platform::FB_EVFILT_JAIL);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_CHILD);
  EXPECT_EQ(ev[0].data, 1);
  EXPECT_TRUE(ev[0].flags & platform::FB_EV_CLEAR);
  // Two or three children before the next delivery: one folded note whose
  // data is 0, since no one child can be named.
  for (int more : {2, 3}) {
    for (int i = 0; i < more; ++i) ASSERT_GT(Persistent("j" + std::to_string(more) + std::to_string(i)), 0);
    ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_CHILD | platform::FB_NOTE_JAIL_MULTI);
    EXPECT_EQ(ev[0].data, 0);
  }
  // Delivered notes are cleared; the next child is named again.
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Persistent("last"), 7);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_CHILD);
  EXPECT_EQ(ev[0].data, 7);
}

// A child jail is announced to its parent's registration, not the host's.
TEST_F(KqueueTest, ChildJailsAreAnnouncedToTheirParent) {
  ASSERT_EQ(Persistent("a", {{"children.max", "1"}}), 1);
  Open();
  ASSERT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), 0);
  ASSERT_EQ(Watch(1, platform::FB_NOTE_JAIL_CHILD), 0);
  ASSERT_EQ(Persistent("a.b"), 2);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, 1u);
  EXPECT_EQ(ev[0].data, 2);
}

TEST_F(KqueueTest, AttachNotesFoldAndOnlyRequestedNotesCount) {
  ASSERT_EQ(Persistent("web"), 1);
  Open();
  ASSERT_EQ(Watch(1, platform::FB_NOTE_JAIL_ATTACH | platform::FB_NOTE_JAIL_REMOVE), 0);
  // Not requested: a parameter change is no note here.
  ASSERT_EQ(Create({{"name", "web"}, {"host.hostname", "x"}}, platform::FB_JAIL_UPDATE), 1);
  EXPECT_TRUE(Events().empty());
  Update([](State& s) {
    Attach(s, *s.LiveByJid(1), 4242, false, "sh");
    Attach(s, *s.LiveByJid(1), 4243, false, "sh");
  });
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_ATTACH | platform::FB_NOTE_JAIL_MULTI);
  EXPECT_EQ(ev[0].data, 0);
  EXPECT_FALSE(ev[0].flags & platform::FB_EV_EOF);
}

TEST_F(KqueueTest, JailNotesAndEndOfFileOnRemoval) {
  ASSERT_EQ(Persistent("web"), 1);
  Open();
  ASSERT_EQ(Watch(1, kAllNotes), 0);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Create({{"name", "web"}, {"host.hostname", "x"}}, platform::FB_JAIL_UPDATE), 1);
  Update([](State& s) { Attach(s, *s.LiveByJid(1), 4242, false, "sh"); });
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_SET | platform::FB_NOTE_JAIL_ATTACH);
  EXPECT_EQ(ev[0].data, 4242);
  ASSERT_EQ(jails().jail_remove(1), 0);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, 1u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_REMOVE);
  EXPECT_EQ(ev[0].flags & (platform::FB_EV_EOF | platform::FB_EV_ONESHOT),
            platform::FB_EV_EOF | platform::FB_EV_ONESHOT);
  // The registration ended with the jail.
  ASSERT_EQ(Persistent("web"), 2);
  EXPECT_TRUE(Events().empty());
}

TEST_F(KqueueTest, RemovalWithNothingPendingEndsTheRegistrationSilently) {
  ASSERT_EQ(Persistent("web"), 1);
  ASSERT_EQ(Persistent("db"), 2);
  Open();
  ASSERT_EQ(Watch(1, platform::FB_NOTE_JAIL_SET), 0);
  ASSERT_EQ(Watch(2, platform::FB_NOTE_JAIL_SET), 0);
  ASSERT_EQ(jails().jail_remove(1), 0);
  // A pending note goes out with the end of the registration.
  ASSERT_EQ(Create({{"name", "db"}, {"host.hostname", "x"}}, platform::FB_JAIL_UPDATE), 2);
  ASSERT_EQ(jails().jail_remove(2), 0);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ident, 2u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_SET);
  EXPECT_EQ(ev[0].flags & (platform::FB_EV_EOF | platform::FB_EV_ONESHOT),
            platform::FB_EV_EOF | platform::FB_EV_ONESHOT);
  EXPECT_TRUE(Events().empty());
}

TEST_F(KqueueTest, NotesBeforeRegistrationAreNotDelivered) {
  ASSERT_EQ(Persistent("web"), 1);
  Open();
  ASSERT_EQ(Create({{"name", "web"}, {"host.hostname", "x"}}, platform::FB_JAIL_UPDATE), 1);
  ASSERT_EQ(Watch(1, kAllNotes), 0);
  EXPECT_TRUE(Events().empty());
}

TEST_F(KqueueTest, RegistrationFailures) {
  Open();
  // No room for events: the call fails with the errno.
  EXPECT_EQ(Watch(7, kAllNotes), -1);
  EXPECT_EQ(errno, ENOENT);
  // With room: an FB_EV_ERROR event carries it, and the call returns at once.
  struct platform::kevent c;
  c.ident = 7;
  c.filter = platform::FB_EVFILT_JAIL;
  c.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
  c.fflags = kAllNotes;
  struct platform::kevent out[2];
  const struct timespec limit {5, 0};
  ASSERT_EQ(kq_.kevent(fd_, &c, 1, out, 2, &limit), 1);
  EXPECT_EQ(out[0].ident, 7u);
  EXPECT_TRUE(out[0].flags & platform::FB_EV_ERROR);
  EXPECT_EQ(out[0].data, ENOENT);
  // Another filter.
  c.ident = 0;
  c.filter = -1;
  EXPECT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A host without jail notes (FreeBSD 13, 14): the filter is unknown.
  Update([](State& s) { s.jail_events = false; });
  EXPECT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), -1);
  EXPECT_EQ(errno, EINVAL);
  Update([](State& s) { s.jail_events = true; });
  EXPECT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), 0);
  // A failure armed on the host's ident.
  Fail("kevent:0", EINVAL, true);
  EXPECT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), -1);
  EXPECT_EQ(errno, EINVAL);
  // A closed queue.
  ::close(fd_);
  EXPECT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), -1);
  EXPECT_EQ(errno, EBADF);
  fd_ = -1;
}

TEST_F(KqueueTest, SeesChangesOfAnotherProcess) {
  Open();
  ASSERT_EQ(Watch(0, platform::FB_NOTE_JAIL_CHILD), 0);
  std::string root = Dir("roots/other");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store child_store(store().dir());
    SimJails jails(child_store);
    const char* names[] = {"name", "path", "persist"};
    const char* values[] = {"other", root.c_str(), "true"};
    platform::jailparam jp[3] = {};
    for (int i = 0; i < 3; ++i) {
      if (jails.jailparam_init(&jp[i], names[i]) != 0 ||
          jails.jailparam_import(&jp[i], values[i]) != 0) {
        ::_exit(2);
      }
    }
    ::_exit(jails.jailparam_set(jp, 3, platform::FB_JAIL_CREATE) == 1 ? 0 : 1);
  }
  auto ev = Events(5000);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(child, &status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].fflags, platform::FB_NOTE_JAIL_CHILD);
  EXPECT_EQ(ev[0].data, 1);
}

// FB_EV_CLEAR is forced on: a registration without it is cleared on delivery.
TEST_F(KqueueTest, ClearIsForcedOn) {
  ASSERT_EQ(Persistent("web"), 1);
  Open();
  struct platform::kevent c;
  c.ident = 1;
  c.filter = platform::FB_EVFILT_JAIL;
  c.flags = platform::FB_EV_ADD;
  c.fflags = platform::FB_NOTE_JAIL_SET;
  ASSERT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), 0);
  ASSERT_EQ(Create({{"name", "web"}, {"host.hostname", "x"}}, platform::FB_JAIL_UPDATE), 1);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].flags & platform::FB_EV_CLEAR);
  EXPECT_TRUE(Events().empty());
  // Deleted, nothing more.
  ASSERT_EQ(Create({{"name", "web"}, {"host.hostname", "y"}}, platform::FB_JAIL_UPDATE), 1);
  c.flags = platform::FB_EV_DELETE;
  ASSERT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The user filter wakes a wait from another thread: a long wait returns
// the triggered event at once, once (it clears on delivery); a
// trigger of an ident never registered is refused.
TEST_F(KqueueTest, AUserEventWakesAWaitFromAnotherThread) {
  Open();
  struct platform::kevent c;
  c.ident = 5;
  c.filter = platform::FB_EVFILT_USER;
  c.fflags = platform::FB_NOTE_TRIGGER;
  EXPECT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  c.flags = platform::FB_EV_ADD | platform::FB_EV_CLEAR;
  c.fflags = 0;
  ASSERT_EQ(kq_.kevent(fd_, &c, 1, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(Events().empty());

  auto waiting = std::async(std::launch::async, [&] {
    struct platform::kevent out[4];
    const struct timespec long_wait {30, 0};  // bounds the test should the wake-up be lost
    return std::make_pair(kq_.kevent(fd_, nullptr, 0, out, 4, &long_wait), out[0]);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  struct platform::kevent trigger;
  trigger.ident = 5;
  trigger.filter = platform::FB_EVFILT_USER;
  trigger.fflags = platform::FB_NOTE_TRIGGER;
  ASSERT_EQ(kq_.kevent(fd_, &trigger, 1, nullptr, 0, nullptr), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait was not woken";
  auto [n, ev] = waiting.get();
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ev.ident, 5u);
  EXPECT_EQ(ev.filter, platform::FB_EVFILT_USER);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace tarnwick::sim
