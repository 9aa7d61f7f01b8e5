#include "http/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.h"
#include "testutil/wait.h"

namespace tarnwick::http::detail {
namespace {

using namespace std::chrono_literals;

// Several threads post to one loop at once, each in batches whose every task
// must run within a bound. A wake-up swallowed with its task still queued
// stalls the loop for good: the batch then never completes.
TEST(EventLoop, EveryTaskPostedFromManyThreadsAtOnceRunsInTime) {
  auto made = EventLoop::New(base::SystemTime().steady);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<EventLoop> loop = *made;

  constexpr int kPosters = 4;
  constexpr int kRounds = 2500;
  constexpr int kBatch = 40;  // 400,000 posts in all
  constexpr auto kTaskBound = 5s;

  struct Poster {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
  };
  Poster posters[kPosters];
  std::mutex failure_mu;
  std::string failure;
  std::atomic<int> posters_left{kPosters};

  // Thread 0 runs the loop; the last poster to finish stops it.
  testutil::RunThreads(
      kPosters + 1,
      [&](int i) {
        if (i == 0) return loop->Run();
        Poster& p = posters[i - 1];
        for (int round = 0; round < kRounds; ++round) {
          for (int k = 0; k < kBatch; ++k) {
            bool posted = loop->Post([&p] {
              std::lock_guard lock(p.mu);
              ++p.ran;
              p.cv.notify_all();
            });
            if (!posted) {
              std::lock_guard lock(failure_mu);
              failure = "the loop refused a post while running";
              break;
            }
          }
          std::unique_lock lock(p.mu);
          const int want = (round + 1) * kBatch;
          if (!p.cv.wait_for(lock, kTaskBound, [&] { return p.ran >= want; })) {
            std::lock_guard failure_lock(failure_mu);
            failure = "poster " + std::to_string(i) + ": " + std::to_string(want - p.ran) + " of " +
                      std::to_string(want) + " posted tasks not run within 5 s (round " + std::to_string(round) + ")";
            break;
          }
        }
        if (--posters_left == 0) loop->Stop();
      },
      60s);

  EXPECT_EQ(failure, "");
  for (int i = 0; i < kPosters; ++i) EXPECT_EQ(posters[i].ran, kRounds * kBatch) << "poster " << i + 1;
}

// Threads posting while the loop stops: each task either runs or is
// refused, and none is left held once Run has returned (a connection whose
// resumption is dropped must end, or the server waits for it for ever).
TEST(EventLoop, TasksPostedWhileTheLoopStopsRunOrAreDropped) {
  auto made = EventLoop::New(base::SystemTime().steady);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<EventLoop> loop = *made;
  constexpr int kPosters = 4;
  constexpr int kPosts = 20000;
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<bool> run_ended{false};
  testutil::RunThreads(
      kPosters + 1,
      [&](int i) {
        if (i == 0) {
          loop->Run();
          run_ended = true;
          return;
        }
        // Each poster goes on until the stopped loop refuses it, so every
        // one of them races the stop however the threads are scheduled.
        for (int k = 0;; ++k) {
          if (i == 1 && k == kPosts / 2) loop->Stop();
          if (!loop->Post([&ran, token] { ++ran; })) {
            ++refused;
            if (k >= kPosts) break;
          }
        }
      },
      30s);
  ASSERT_TRUE(run_ended);
  EXPECT_GE(refused.load(), kPosters);
  EXPECT_EQ(token.use_count(), 1) << "tasks still held after the loop ended";
}

// A loop counts the connections it serves from the moment it is chosen
// until each one ends or leaves it, however the count changes hands; new
// connections go to the loop with the fewest, so a count that never comes
// down would steer them away for good.
TEST(EventLoop, EachShareCountsOnceUntilItEndsOrIsReset) {
  auto made = EventLoop::New(base::SystemTime().steady);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<EventLoop> loop = *made;
  auto other = EventLoop::New(base::SystemTime().steady);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(loop->connections(), 0u);
  {
    EventLoop::Share a(loop);
    EventLoop::Share b(loop);
    EXPECT_EQ(loop->connections(), 2u);
    EventLoop::Share moved(std::move(a));  // handed on, as to a connection's loop
    EXPECT_EQ(loop->connections(), 2u);
    b.Reset();  // taken over
    b.Reset();
    EXPECT_EQ(loop->connections(), 1u);
    EventLoop::Share elsewhere(*other);
    elsewhere = std::move(moved);  // the one it held ends, the moved one goes on
    EXPECT_EQ((*other)->connections(), 0u);
    EXPECT_EQ(loop->connections(), 1u);
    EventLoop::Share none;
    none = EventLoop::Share(loop);
    EXPECT_EQ(loop->connections(), 2u);
  }
  EXPECT_EQ(loop->connections(), 0u);
}

}  // namespace
}  // namespace tarnwick::http::detail
