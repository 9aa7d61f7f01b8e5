/*
 * Tests the readiness poller over a nonblocking Unix socket pair. Each test makes a poller through
 * NewPoller, registers one end with an interest mask and a numeric id, acts on the other end, and
 * checks what Wait reports through Ready. The cases cover peer-closed interest on its own,
 * changing interest with Modify, removal, one-shot registrations and a wake sent from another
 * thread.
 */
#include "http/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::http::detail {
namespace {

// A connected pair of stream sockets, closed at the end.
struct Pair {
  // -1 marks an end that is already closed, so the destructor skips it.
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    // Both ends are nonblocking, so a stray read or write cannot stall the test. If socketpair
    // fails, the failure is recorded and both ends stay -1.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void CloseB() {
    ::close(b);
    b = -1;
  }
};

// Returns null after recording the error when creation fails, which is why callers ASSERT_TRUE on
// the result.
std::unique_ptr<Poller> NewPoller() {
  auto made = Poller::New();
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? std::move(*made) : nullptr;
}

// The events reported within `ms` milliseconds (0: those ready now).
std::vector<Poller::Event> Ready(Poller& p, int ms) {
  Poller::Event out[8];
  // Takes at most 8 events per call. A negative count is recorded as a failure and turns into an
  // empty vector.
  int n = p.Wait(ms, out, 8);
  EXPECT_GE(n, 0);
  return std::vector<Poller::Event>(out, out + std::max(n, 0));
}

// The longest wait, in milliseconds, for an event that must come. Short waits of 0 or 50 ms check
// that an event is absent.
constexpr int kBound = 5000;

TEST(Poller, PeerClosedAloneIsNotWokenByUnreadBytesButByTheClose) {
  auto p = NewPoller();
  ASSERT_TRUE(p);
  Pair s;
  ASSERT_EQ(p->Add(s.a, kPeerClosed, 7), 0);
  ASSERT_EQ(::write(s.b, "GET", 3), 3);
  // The three bytes sit unread, yet with only kPeerClosed watched no event arrives within 50 ms.
  EXPECT_TRUE(Ready(*p, 50).empty());
  s.CloseB();
  auto got = Ready(*p, kBound);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 7u);
  EXPECT_TRUE(got[0].events & kPeerClosed);
}

TEST(Poller, ReportsWhatIsWatchedAndNothingOnceRemoved) {
  auto p = NewPoller();
  ASSERT_TRUE(p);
  Pair s;
  ASSERT_EQ(p->Add(s.a, kReadable, 7), 0);
  EXPECT_TRUE(Ready(*p, 0).empty());
  ASSERT_EQ(::write(s.b, "x", 1), 1);
  auto got = Ready(*p, kBound);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 7u);
  EXPECT_EQ(got[0].events & (kReadable | kWritable), kReadable);

  // Writable only: the unread byte is no longer told.
  p->Modify(s.a, kWritable, 8);
  // After Modify, the event carries the new id 8, and only writability is reported.
  got = Ready(*p, kBound);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 8u);
  EXPECT_EQ(got[0].events & (kReadable | kWritable), kWritable);

  p->Remove(s.a);
  EXPECT_TRUE(Ready(*p, 0).empty());
}

TEST(Poller, OneShotReportsOnce) {
  auto p = NewPoller();
  ASSERT_TRUE(p);
  Pair s;
  ASSERT_EQ(p->Add(s.a, kPeerClosed | kOneShot, 7), 0);
  s.CloseB();
  EXPECT_EQ(Ready(*p, kBound).size(), 1u);
  // A one-shot registration reports once: a second wait finds nothing, even though the peer is
  // still closed.
  EXPECT_TRUE(Ready(*p, 0).empty());
  p->Remove(s.a);
}

TEST(Poller, AWakeFromAnotherThreadIsReportedUntilCleared) {
  auto p = NewPoller();
  ASSERT_TRUE(p);
  std::thread waker([&] { p->Wake(); });
  auto got = Ready(*p, kBound);
  waker.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, Poller::kWakeId);
  // The wake keeps being reported until ClearWake. After that, a zero-length wait comes back
  // empty.
  p->ClearWake();
  EXPECT_TRUE(Ready(*p, 0).empty());
}

}  // namespace
}  // namespace tarnwick::http::detail
